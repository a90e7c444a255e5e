// Shared pieces of the module frame tests: a temporary tree that stands in for
// the install directory, the Windows directory and the agent's working
// directory; unique queue names; an RPC facility whose call packer factory can
// be made to fail or to build replies of a chosen packed size; request
// buffers. (Forked children: RunInChild of tests/support/queue_test_env.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter_log/filter_log.h"
#include "frame/framework/counted_object.h"
#include "frame/framework/rpc.h"
#include "tests/support/temp_tree.h"

namespace frame_test {

// The temporary tree, made once per process: HALVEX_APPPATH = root + "/app",
// HALVEX_WINDIR = root + "/win", and the working directory root + "/cwd"
// (with "config/other"). Removed when the process ends normally.
const std::string& TempRoot();
std::string AppPath();
std::string WorkDir();      // the working directory; call it before anything reads "./config"
std::string ConfigOther();  // WorkDir() + "/config/other"
using testing_support::ReadFile;
using testing_support::WriteFile;

// Queue names unique to this process and object; the shared memory, events
// and lock files they leave are removed at destruction.
class ScopedQueues {
 public:
  ScopedQueues();
  ~ScopedQueues();
  const rpc::ReceiverQueues& queues() const { return queues_; }

 private:
  rpc::ReceiverQueues queues_;
};

// Removes what the module's receivers leave under the real queue names.
void RemoveQueueLeftovers(const rpc::ReceiverQueues& queues);

// Counts its references; its factory wraps the framework's real one.
class TestRpcFacility : public fwbase::CountedObject<fwbase::IRpcFacility>,
                        public fwbase::ICallPackerFactory {
 public:
  TestRpcFacility();
  ~TestRpcFacility() override;

  bool no_call = false;          // create_call gives null
  bool no_reply = false;         // create_reply gives null
  size_t reply_size = 0;         // non-zero: replies pack to exactly this many bytes (>= 20)
  bool short_serialize = false;  // replies serialise one byte fewer than their packed size
  int replies_made() const { return replies_; }

  fwbase::ICallPackerFactory* packer_factory() override { return this; }
  fwbase::ITransport* transport() override { return real_->transport(); }
  fwbase::ICall* create_call(const char* method) override;
  fwbase::IReply* create_reply(void* context_or_reply_buffer, fwbase::ResultCode result) override;
  fwbase::IValue* pack_value(uint32_t type_code, const void* data, size_t size, int flags) override;

  fwbase::ICallPackerFactory* real() { return real_->packer_factory(); }

 private:
  fwbase::IRpcFacility* real_;
  int replies_ = 0;
};

// A request buffer: bytes {1, 0, E, 0}, E extra bytes, the serialised call.
fwbase::IMessageBuffer* RequestFor(fwbase::ICall* call, uint8_t extra = 0);
fwbase::IMessageBuffer* RawRequest(const std::vector<uint8_t>& bytes);
// A call of `method` carrying `args` (values of `factory`).
fwbase::ICall* MakeCall(fwbase::ICallPackerFactory* factory, const char* method,
                        const std::vector<fwbase::IValue*>& args);
fwbase::IValue* Record(fwbase::ICallPackerFactory* factory, const std::vector<uint32_t>& words);
// Words 1..n.
std::vector<uint32_t> Counting(size_t n);

}  // namespace frame_test
