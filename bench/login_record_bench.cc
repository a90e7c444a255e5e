// Cost of one login record on the login receiver's thread: parsing,
// dispatch, the sentence and the hand-over to a do-nothing event log output
// and cloud centre; a blocked brute-force record whose request goes through
// the framework layer's in-process transport to a server that accepts at
// once; and, apart, the request text and the loopback test.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "frame/framework/objects.h"
#include "frame/framework/rpc.h"
#include "login_events/brute_force.h"
#include "login_events/login_record.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"

namespace {

// The shared do-nothing framework objects and the module's context with
// real IP lookups.
using bench::BenchContext;
using bench::NullCloud;

void BM_RemoteLoginRecord(benchmark::State& state) {
  BenchContext context;
  NullCloud cloud;
  const std::string record =
      R"({"eventId":0,"ip":"1.2.3.4","localTimestamp":1700000000,)"
      R"("login":{"loginUser":"administrator"},"result":2,"operationExtra":"bad password",)"
      R"("process":"winlogon.exe","port":3389})";
  for (auto _ : state) ProcessLoginRecord(context, &cloud, record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteLoginRecord);

// Answers every call with a packed success reply.
class AcceptingServer : public fwbase::IRpcServer {
 public:
  explicit AcceptingServer(fwbase::ICallPackerFactory* factory) : factory_(factory) {}
  fwbase::ResultCode handle(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint32_t,
                            fwbase::IMessageBuffer* reply) override {
    fwbase::IReply* answer = factory_->create_reply(nullptr, fwbase::kSucceeded);
    std::vector<uint8_t> bytes(answer->packed_size());
    answer->serialize(bytes.data(), bytes.size());
    answer->release();
    reply->append(bytes.data(), bytes.size());
    return fwbase::kFwOk;
  }

 private:
  fwbase::ICallPackerFactory* factory_;
};

void BM_BlockedBruteForceRecord(benchmark::State& state) {
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  AcceptingServer server(facility->packer_factory());
  facility->transport()->register_server(rpc::IIpBlackListManagerV2::kInterfaceId, &server);
  fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, facility);
  BenchContext context;
  NullCloud cloud;
  const std::string record =
      R"({"eventId":1048581,"ip":"203.0.113.77","localTimestamp":0,"result":0})";
  for (auto _ : state) ProcessLoginRecord(context, &cloud, record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
  fwbase::IFWBase::instance().registry().unregister_object(fwbase::kObjRpc);
  facility->transport()->register_server(rpc::IIpBlackListManagerV2::kInterfaceId, nullptr);
  facility->release();
}
BENCHMARK(BM_BlockedBruteForceRecord)->UseRealTime();

void BM_IpControlRequest(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = rpc::IIpBlackListManagerV2::IpControlRequest("203.0.113.77", 3600);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_IpControlRequest);

void BM_IsLoopbackAddress(benchmark::State& state) {
  const std::string address = "203.0.113.77";
  for (auto _ : state) benchmark::DoNotOptimize(IsLoopbackAddress(address));
}
BENCHMARK(BM_IsLoopbackAddress);

}  // namespace
