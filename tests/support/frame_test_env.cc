/*
 * Gives the frame tests their surroundings: directories, queue names, an RPC facility with
 * switchable failures, and request buffers. The first TempRoot() builds the tree and moves the
 * process into it, and the other path functions go through that call. TestRpcFacility hands itself
 * out as packer factory and passes the work to the framework's real one, changing the result as
 * its public switches say at that moment. For a request, values go into MakeCall, the call into
 * RequestFor, and its bytes into a framework buffer.
 */
#include "tests/support/frame_test_env.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/registry.h"
#include "tests/support/queue_test_env.h"

namespace frame_test {
namespace {

// The shared queue test environment's tree (install path, Windows
// directory), with the agent's working directory added and entered.
struct WorkTree {
  std::string root;
  WorkTree() : root(transport_test::TempRoot()) {
    platform::EnsureDirectory(root + "/cwd/config/other", 0770);
    // The directory must exist by now. The change holds for the whole process, and a failure is
    // only printed, so the tests would go on in the old directory.
    if (chdir((root + "/cwd").c_str()) != 0) std::perror("chdir");
  }
};

WorkTree& Tree() {
  static WorkTree tree;
  return tree;
}

// Serialises one byte fewer than it announces.
class ShortReply : public fwbase::IReply {
 public:
  explicit ShortReply(fwbase::IReply* inner) : inner_(inner) {}
  size_t serialize(uint8_t* dst, size_t room) override {
    // The inner reply writes all its bytes and only the returned count is lowered: a 20-byte reply
    // reports 19 while packed_size() still says 20. Zero stays zero, as size_t would wrap.
    size_t n = inner_->serialize(dst, room);
    return n > 0 ? n - 1 : 0;
  }
  int unpack(const uint8_t* src, size_t length) override { return inner_->unpack(src, length); }
  size_t packed_size() const override { return inner_->packed_size(); }
  void release() override {
    // One release gives up the inner reply and ends the wrapper too, so a ShortReply must come
    // from new.
    inner_->release();
    delete this;
  }
  fwbase::ResultCode result_code() const override { return inner_->result_code(); }
  fwbase::IArgList* return_value() override { return inner_->return_value(); }

 private:
  fwbase::IReply* inner_;
};

}  // namespace

const std::string& TempRoot() { return Tree().root; }
std::string AppPath() { return TempRoot() + "/app"; }
std::string WorkDir() { return TempRoot() + "/cwd"; }
std::string ConfigOther() { return WorkDir() + "/config/other"; }

void RemoveQueueLeftovers(const rpc::ReceiverQueues& queues) {
  for (const std::string* name : {&queues.web, &queues.login, &queues.collection}) {
    boost::interprocess::shared_memory_object::remove(name->c_str());
    sem_unlink(("/Global_" + *name).c_str());
    ::unlink((AppPath() + "/runlog/" + *name).c_str());
    ::unlink((TempRoot() + "/win/Temp/" + *name).c_str());
  }
}

ScopedQueues::ScopedQueues() {
  static std::atomic<int> serial{0};
  TempRoot();
  // The process id separates processes and the counter separates objects: the first in process
  // 4321 gets fw_web_4321_0.
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(serial++);
  queues_.web = "fw_web_" + tag;
  queues_.login = "fw_login_" + tag;
  queues_.collection = "fw_coll_" + tag;
}

ScopedQueues::~ScopedQueues() { RemoveQueueLeftovers(queues_); }

TestRpcFacility::TestRpcFacility() : real_(fwbase::CreateRpcFacility()) {}
TestRpcFacility::~TestRpcFacility() { real_->release(); }

fwbase::ICall* TestRpcFacility::create_call(const char* method) {
  return no_call ? nullptr : real()->create_call(method);
}

fwbase::IReply* TestRpcFacility::create_reply(void* context, fwbase::ResultCode result) {
  if (no_reply) return nullptr;
  fwbase::IReply* reply = real()->create_reply(context, result);
  if (reply == nullptr) return nullptr;
  ++replies_;
  // A size of 100 takes 80 bytes of padding: 12 + 8 + 80. Sizes from 1 to 19 leave the reply as it
  // is, since the subtraction would wrap.
  if (reply_size >= 20) {
    // An empty reply packs to 12 bytes; one text value adds 8 + its length.
    std::string padding(reply_size - 20, 'p');
    reply->return_value()->add(
        real()->pack_value(fwbase::kTypeText, padding.data(), padding.size(), 0));
  }
  if (short_serialize) return new ShortReply(reply);
  return reply;
}

fwbase::IValue* TestRpcFacility::pack_value(uint32_t type_code, const void* data, size_t size,
                                            int flags) {
  return real()->pack_value(type_code, data, size, flags);
}

fwbase::IMessageBuffer* RawRequest(const std::vector<uint8_t>& bytes) {
  fwbase::IMessageBuffer* buffer = nullptr;
  fwbase::IFWBase::instance().memory().alloc_buffer(&buffer, bytes.size());
  if (!bytes.empty()) buffer->append(bytes.data(), bytes.size());
  return buffer;
}

fwbase::IMessageBuffer* RequestFor(fwbase::ICall* call, uint8_t extra) {
  std::vector<uint8_t> bytes = {1, 0, extra, 0};
  bytes.resize(4 + extra, 0xEE);  // the extra block must be skipped
  // With extra = 3 the header fills bytes 0 to 3, the filler bytes 4 to 6, and the call starts at
  // 7.
  const size_t start = bytes.size();
  bytes.resize(start + call->packed_size());
  call->serialize(bytes.data() + start, call->packed_size());
  return RawRequest(bytes);
}

fwbase::ICall* MakeCall(fwbase::ICallPackerFactory* factory, const char* method,
                        const std::vector<fwbase::IValue*>& args) {
  fwbase::ICall* call = factory->create_call(method);
  for (fwbase::IValue* v : args) call->args()->add(v);
  return call;
}

fwbase::IValue* Record(fwbase::ICallPackerFactory* factory, const std::vector<uint32_t>& words) {
  return factory->pack_value(fwbase::kTypeRecord, words.data(), words.size() * 4, 0);
}

std::vector<uint32_t> Counting(size_t n) {
  std::vector<uint32_t> w;
  for (size_t i = 1; i <= n; ++i) w.push_back(static_cast<uint32_t>(i));
  return w;
}

}  // namespace frame_test
