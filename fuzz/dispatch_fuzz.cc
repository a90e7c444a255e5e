// The interface realisation's dispatch over arbitrary request buffers: the
// 4-byte header with its extra block, then whatever the input holds as the
// packed call, unpacked by the framework layer's real RPC facility and handed
// to the method stubs. The realisation is started once (receivers on queue
// names of this process, idle) with recording fakes of the framework objects.
//
// Properties: only a successful dispatch leaves a reply, whose length stays
// below the 65520-byte limit; every other outcome leaves the reply place
// untouched; the answer is one of the codes dispatch and the stubs document.
// The request buffer is exactly as long as the input, so ASan sees a read
// past it.
//
// With FILTER_LOG_DISPATCH_SEEDS=<dir> set, the target first writes one
// well-formed request per method (and a few near misses) into <dir>: the seed
// corpus is made by the same packer that the framework uses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>

#include "filter_log/filter_log_s.h"
#include "frame/framework/fwbase.h"
#include "frame/framework/rpc.h"
#include "fuzz/fuzz_env.h"
#include "platform/named_event.h"
#include "tests/support/fake_framework.h"

namespace {

rpc::CIfaceRealize_IApplicationFilterLog* g_realisation = nullptr;
rpc::ReceiverQueues* g_queues = nullptr;

// Stops the receivers and removes the queues this process created (10 MiB
// blocks in /dev/shm would otherwise stay after every run).
void StopAndRemoveQueues() {
  g_realisation->fini();
  for (const std::string* name : {&g_queues->web, &g_queues->login, &g_queues->collection}) {
    boost::interprocess::shared_memory_object::remove(name->c_str());
    platform::RemoveNamedEvent(*name);
  }
}

std::vector<uint8_t> RequestBytes(fwbase::ICallPackerFactory* factory, const char* method,
                                  const std::vector<std::vector<uint32_t>>& records, bool as_array,
                                  uint8_t extra) {
  fwbase::ICall* call = factory->create_call(method);
  if (as_array) {
    fwbase::IValue* array = factory->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
    for (const auto& r : records)
      array->append_element(factory->pack_value(fwbase::kTypeRecord, r.data(), r.size() * 4, 0));
    call->args()->add(array);
  } else {
    for (const auto& r : records)
      call->args()->add(factory->pack_value(fwbase::kTypeRecord, r.data(), r.size() * 4, 0));
  }
  std::vector<uint8_t> bytes = {1, 0, extra, 0};
  bytes.resize(4 + extra, 0xEE);
  const size_t start = bytes.size();
  bytes.resize(start + call->packed_size());
  call->serialize(bytes.data() + start, call->packed_size());
  call->release();
  return bytes;
}

void WriteSeeds(const std::string& dir, fwbase::ICallPackerFactory* factory) {
  const std::vector<uint32_t> six = {1, 2, 3, 4, 5, 6};
  const std::vector<uint32_t> eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"send_login_log", RequestBytes(factory, "send_login_log", {six}, false, 0)},
      {"send_web_log", RequestBytes(factory, "send_web_log", {eleven}, false, 0)},
      {"send_web_logs", RequestBytes(factory, "send_web_logs", {eleven, eleven}, true, 0)},
      {"send_web_log_extra3", RequestBytes(factory, "send_web_log", {eleven}, false, 3)},
      {"login_five_words", RequestBytes(factory, "send_login_log", {{1, 2, 3, 4, 5}}, false, 0)},
      {"unknown_method", RequestBytes(factory, "Send_login_log", {six}, false, 0)},
      {"web_logs_empty", RequestBytes(factory, "send_web_logs", {}, true, 0)},
  };
  for (const auto& s : seeds) fuzz::WriteFile(dir + "/" + s.name, s.bytes.data(), s.bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TempRoot();
  static testing_support::FakeFramework* framework = new testing_support::FakeFramework;
  (void)framework;
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, facility);
  if (const char* dir = std::getenv("FILTER_LOG_DISPATCH_SEEDS"))
    WriteSeeds(dir, facility->packer_factory());

  g_queues = new rpc::ReceiverQueues;
  const std::string pid = std::to_string(getpid());
  g_queues->web = "FuzzDispatchWeb_" + pid;
  g_queues->login = "FuzzDispatchLogin_" + pid;
  g_queues->collection = "FuzzDispatchColl_" + pid;
  g_realisation = new rpc::CIfaceRealize_IApplicationFilterLog(*g_queues);
  // The start's code does not matter here: dispatch only needs the method
  // table and the RPC facility, which init takes before the service starts.
  (void)g_realisation->init(nullptr);
  std::atexit(StopAndRemoveQueues);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwbase::IMessageBuffer* request = nullptr;
  fwbase::IFWBase::instance().memory().alloc_buffer(&request, size);
  if (request == nullptr) return 0;
  if (size > 0 && !request->append(data, size)) {
    request->release();
    return 0;
  }
  fwbase::IMessageBuffer* reply = nullptr;
  const fwbase::ResultCode code = g_realisation->dispatch(request, &reply, nullptr);
  request->release();
  static const fwbase::ResultCode kKnown[] = {0x840C0000u, 0x840C000Cu, 0x040C0001u, 0x040C0005u,
                                              0x040C0008u, 0x040C0009u, 0x040C000Au, 0x040C000Bu};
  bool known = false;
  for (fwbase::ResultCode k : kKnown) known = known || code == k;
  fuzz::Require(known || fwbase::IsFailed(code), "dispatch answered an unknown success code");
  if (reply != nullptr) {
    fuzz::Require(code == 0x840C0000u, "a reply left behind by a failed dispatch");
    fuzz::Require(reply->length() < 65520, "reply of the forbidden length");
    reply->release();
  }
  return 0;
}
