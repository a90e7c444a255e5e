// Cost of the RPC facility and of the module's dispatch: packing and
// unpacking a "send_web_logs" call of n records, a whole dispatch through the
// realisation (unpack, eleven words per record, reply into a message
// buffer), and a transport round trip, which runs the server on a worker of
// the transport's pool, against a bare thread start and join (what each call
// cost when the transport started a thread per call).
#include <semaphore.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "bench/bench_support.h"
#include "filter_log/filter_log_s.h"
#include "frame/framework/rpc.h"

namespace {

// Builds the call that the pack, unpack and dispatch benchmarks share: one array argument holding
// `records` records. The caller owns the returned call and must release it; the array and its
// elements are not released here or by the callers.
fwbase::ICall* WebLogsCall(fwbase::ICallPackerFactory* f, int records) {
  fwbase::ICall* call = f->create_call("send_web_logs");
  fwbase::IValue* array = f->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
  // Every record is packed from these same eleven 4-byte words, 44 bytes each, so 100 records
  // carry 4,400 bytes of record data before any framing.
  uint32_t words[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int i = 0; i < records; ++i)
    array->append_element(f->pack_value(fwbase::kTypeRecord, words, sizeof words, 0));
  call->args()->add(array);
  return call;
}

// Building the call is timed together with serialising it, since each iteration makes and releases
// its own. The output vector lives outside the loop, so its storage is reused once the first
// iteration has sized it.
void BM_PackWebLogsCall(benchmark::State& state) {
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  fwbase::ICallPackerFactory* f = facility->packer_factory();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    fwbase::ICall* call = WebLogsCall(f, static_cast<int>(state.range(0)));
    out.resize(call->packed_size());
    benchmark::DoNotOptimize(call->serialize(out.data(), out.size()));
    call->release();
  }
  // Each iteration packs the same number of identical records, so the size left by the last one
  // stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  facility->release();
}
BENCHMARK(BM_PackWebLogsCall)->Arg(1)->Arg(100)->Arg(1000);

// The call is built and serialised once, before timing. An iteration then covers creating an empty
// call, unpacking the bytes into it and releasing it.
void BM_UnpackWebLogsCall(benchmark::State& state) {
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  fwbase::ICallPackerFactory* f = facility->packer_factory();
  fwbase::ICall* call = WebLogsCall(f, static_cast<int>(state.range(0)));
  std::vector<uint8_t> bytes(call->packed_size());
  call->serialize(bytes.data(), bytes.size());
  // The vector has its own copy of the serialised form, so the source call can go before the loop
  // starts.
  call->release();
  for (auto _ : state) {
    fwbase::ICall* in = f->create_call("");
    benchmark::DoNotOptimize(in->unpack(bytes.data(), bytes.size()));
    in->release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  facility->release();
}
BENCHMARK(BM_UnpackWebLogsCall)->Arg(1)->Arg(100)->Arg(1000);

// The realisation started on queues of its own, in a temporary agent tree.
class StartedModule {
 public:
  // The order matters: directories, environment, working directory and registry entries are all in
  // place before the realisation is constructed and initialised. The environment and working
  // directory belong to the whole process, so only one instance should live at a time.
  StartedModule() {
    char pattern[] = "/tmp/rpc_bench_XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/app/runlog");
    std::filesystem::create_directories(root_ + "/win/Temp");
    setenv("HALVEX_APPPATH", (root_ + "/app").c_str(), 1);
    setenv("HALVEX_WINDIR", (root_ + "/win").c_str(), 1);
    if (chdir(root_.c_str()) != 0) std::abort();
    // The process id keeps concurrent runs apart: process 4242 uses rpcbench_web_4242. Successive
    // instances in one process reuse the names, which the destructor has removed by then.
    const std::string tag = std::to_string(getpid());
    queues_.web = "rpcbench_web_" + tag;
    queues_.login = "rpcbench_login_" + tag;
    queues_.collection = "rpcbench_coll_" + tag;
    facility_ = fwbase::CreateRpcFacility();
    auto& registry = fwbase::IFWBase::instance().registry();
    registry.register_object(fwbase::kObjRpc, facility_);
    registry.register_object(fwbase::kObjLogOut, &log_out_);
    registry.register_object(fwbase::kObjWarningWindow, &warning_);
    registry.register_object(fwbase::kObjGlobalConfig, &config_);
    registry.register_object(fwbase::kObjCloudCenter, &cloud_);
    realisation_ = std::make_unique<rpc::CIfaceRealize_IApplicationFilterLog>(queues_);
    // A failed start is remembered instead of aborting, so the benchmark can report it; the
    // destructor cleans up either way.
    ok_ = IsOk(realisation_->init(nullptr));
  }
  // Tears down in reverse: the realisation is finished and destroyed while the registered objects
  // still exist, then they are unregistered, and only then is the facility released. The queues'
  // system-wide names go last, with the temporary tree.
  ~StartedModule() {
    realisation_->fini();
    realisation_.reset();
    auto& registry = fwbase::IFWBase::instance().registry();
    for (const char* name : {fwbase::kObjRpc, fwbase::kObjLogOut, fwbase::kObjWarningWindow,
                             fwbase::kObjGlobalConfig, fwbase::kObjCloudCenter})
      registry.unregister_object(name);
    facility_->release();
    for (const std::string* name : {&queues_.web, &queues_.login, &queues_.collection}) {
      boost::interprocess::shared_memory_object::remove(name->c_str());
      sem_unlink(("/Global_" + *name).c_str());
    }
    std::error_code ignored;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::filesystem::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }
  rpc::CIfaceRealize_IApplicationFilterLog& realisation() { return *realisation_; }
  fwbase::ICallPackerFactory* factory() { return facility_->packer_factory(); }

 private:
  std::string root_;
  rpc::ReceiverQueues queues_;
  fwbase::IRpcFacility* facility_ = nullptr;
  bench::NullLogOut log_out_;
  bench::NullWarningWindow warning_;
  bench::FixedGlobalConfig config_;
  bench::NullCloud cloud_;
  std::unique_ptr<rpc::CIfaceRealize_IApplicationFilterLog> realisation_;
  bool ok_ = false;
};

// One request is built before timing and dispatched repeatedly, so only the dispatch and the
// release of its reply are measured.
void BM_DispatchWebLogs(benchmark::State& state) {
  StartedModule module;
  if (!module.ok()) {
    state.SkipWithError("the module did not start");
    return;
  }
  fwbase::ICall* call = WebLogsCall(module.factory(), static_cast<int>(state.range(0)));
  fwbase::IMessageBuffer* request = nullptr;
  fwbase::IFWBase::instance().memory().alloc_buffer(&request, 0);
  // These four bytes precede the packed call in the same buffer, making the request packed_size()
  // + 4 bytes long.
  const uint8_t header[4] = {1, 0, 0, 0};
  request->append(header, 4);
  std::vector<uint8_t> packed(call->packed_size());
  call->serialize(packed.data(), packed.size());
  request->append(packed.data(), packed.size());
  call->release();
  for (auto _ : state) {
    fwbase::IMessageBuffer* reply = nullptr;
    benchmark::DoNotOptimize(module.realisation().dispatch(request, &reply, nullptr));
    if (reply != nullptr) reply->release();
  }
  // Items are records, not calls: 10 iterations with 100 records count as 1,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  request->release();
}
BENCHMARK(BM_DispatchWebLogs)->Arg(1)->Arg(100)->Arg(1000);

// Ignores its input and answers twelve zero bytes, so the round trip measures the transport and
// hardly any server work.
class TinyServer : public fwbase::IRpcServer {
 public:
  fwbase::ResultCode handle(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint32_t,
                            fwbase::IMessageBuffer* reply) override {
    const uint8_t answer[12] = {};
    reply->append(answer, sizeof answer);
    return fwbase::kFwOk;
  }
};

// The server is a local registered by address, so it must outlive its registration.
void BM_TransportRoundTrip(benchmark::State& state) {
  const char kId[] = "00000000-0000-0000-0000-00000000b001";
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  TinyServer server;
  facility->transport()->register_server(kId, &server);
  fwbase::IMessageBuffer* request = nullptr;
  fwbase::IFWBase::instance().memory().alloc_buffer(&request, 0);
  // The body is 119 bytes: 4 zeros, 64 filler bytes, and a 51-byte tail that ends in the id
  // registered above. The zeros come from the count constructor because a plain literal would stop
  // at its first NUL.
  const std::string body = std::string(4, '\0') + std::string(64, 'c') +
                           "\xff"
                           "rpc:/"
                           "\x01"
                           "/local:" +
                           kId + "/";
  request->append(body.data(), body.size());
  for (auto _ : state) {
    fwbase::IMessageBuffer* reply = nullptr;
    benchmark::DoNotOptimize(facility->transport()->send(&reply, request, 0, 5000, nullptr, 0, 0));
    if (reply != nullptr) reply->release();
  }
  request->release();
  // Registering null under the same id withdraws the server while both it and the facility still
  // exist.
  facility->transport()->register_server(kId, nullptr);
  facility->release();
}
BENCHMARK(BM_TransportRoundTrip);

// Reference: the thread start and join that each round trip contains.
void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    // The empty body leaves only thread overhead, and the join keeps the thread's whole life
    // inside the iteration; destroying a joinable std::thread would terminate the process.
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_ThreadStartJoin);

}  // namespace
