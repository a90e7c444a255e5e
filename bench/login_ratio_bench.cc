// The login receiver's work per record (BM_LoginProcess_*) and a bare
// Json::Reader parse of the same bytes (BM_LoginBareParse_*), paired by
// scripts/bench_report.py: a system login
// (sentence with a real IP lookup, event log hand-over, forwarding) and a
// remote-desktop brute-force attack that is blocked through the framework's
// in-process RPC facility ("obj.fws.rpc" from fwbase::CreateRpcFacility) and
// a registered blacklist manager server that unpacks the call and answers
// success, as the agent's manager does.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "bench/bench_support.h"
#include "frame/framework/fwbase.h"
#include "frame/framework/rpc.h"
#include "login_events/login_record.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"

namespace {

// Unpacks each "add_ip_control" call and replies with success.
class AcceptingServer : public fwbase::IRpcServer {
 public:
  explicit AcceptingServer(fwbase::ICallPackerFactory* factory) : factory_(factory) {}
  fwbase::ResultCode handle(const uint8_t* request, size_t length, const uint8_t*, size_t, uint32_t,
                            uint32_t, fwbase::IMessageBuffer* reply) override {
    if (length >= 4) {
      fwbase::ICall* call = factory_->create_call("");
      if (call != nullptr) {
        if (call->unpack(request + 4, length - 4) != 0) ++calls;
        call->release();
      }
    }
    fwbase::IReply* answer = factory_->create_reply(nullptr, fwbase::kSucceeded);
    std::vector<uint8_t> bytes(answer->packed_size());
    answer->serialize(bytes.data(), bytes.size());
    answer->release();
    reply->append(bytes.data(), bytes.size());
    return fwbase::kFwOk;
  }
  uint64_t calls = 0;

 private:
  fwbase::ICallPackerFactory* factory_;
};

// Registers the facility and the server for the life of one benchmark.
class RpcSetup {
 public:
  RpcSetup() : facility_(fwbase::CreateRpcFacility()), server_(facility_->packer_factory()) {
    fwbase::IFWBase::instance().registry().register_object("obj.fws.rpc", facility_);
    facility_->transport()->register_server(rpc::IIpBlackListManagerV2::kInterfaceId, &server_);
  }
  ~RpcSetup() {
    facility_->transport()->register_server(rpc::IIpBlackListManagerV2::kInterfaceId, nullptr);
    fwbase::IFWBase::instance().registry().unregister_object("obj.fws.rpc");
    facility_->release();
  }
  const AcceptingServer& server() const { return server_; }

 private:
  fwbase::IRpcFacility* facility_;
  AcceptingServer server_;
};

void BareParse(benchmark::State& state, const std::string& record) {
  for (auto _ : state) {
    Json::Reader reader(Json::Features::all());
    Json::Value root;
    benchmark::DoNotOptimize(
        reader.parse(record.data(), record.data() + record.size(), root, false));
  }
  state.SetItemsProcessed(state.iterations());
}

void Process(benchmark::State& state, const std::string& record) {
  RpcSetup rpc;
  bench::BenchContext context;
  bench::NullCloud cloud;
  bench::SharedIpTables();
  for (auto _ : state) ProcessLoginRecord(context, &cloud, record.data(), record.size());
  state.counters["blocks_per_record"] = benchmark::Counter(static_cast<double>(rpc.server().calls),
                                                           benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_LoginBareParse_Login(benchmark::State& s) { BareParse(s, bench::LoginRecord()); }
void BM_LoginProcess_Login(benchmark::State& s) { Process(s, bench::LoginRecord()); }
void BM_LoginBareParse_BruteForceBlock(benchmark::State& s) {
  BareParse(s, bench::BruteForceRecord());
}
void BM_LoginProcess_BruteForceBlock(benchmark::State& s) { Process(s, bench::BruteForceRecord()); }
BENCHMARK(BM_LoginBareParse_Login);
BENCHMARK(BM_LoginProcess_Login);
BENCHMARK(BM_LoginBareParse_BruteForceBlock);
// The block waits for the transport's reply: wall-clock time is what counts.
BENCHMARK(BM_LoginProcess_BruteForceBlock)->UseRealTime();

}  // namespace
