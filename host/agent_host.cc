/*
 * Loads the module, offers it framework objects, runs it from init to fini, and polls the queues
 * in between to decide when to end. One recorder and one activity clock are shared by the run log
 * and the recording objects, which ties what is written down to the idle test. Setup goes from
 * paths to module, database, objects and init; teardown goes from fini through unregistering and
 * the reference check to closing the recorder and unloading. A bad working directory, module or
 * database ends the run with status 1, while a failed registration or init is printed and the run
 * continues.
 */
#include "host/agent_host.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/framework/fwbase.h"
#include "frame/framework/objects.h"
#include "frame/framework/rpc.h"
#include "host/blacklist_server.h"
#include "host/event_recorder.h"
#include "host/framework_objects.h"
#include "host/module_library.h"
#include "host/queue_watch.h"
#include "transport/queue_catalogue.h"

namespace host {

namespace {

// Holds the number of the signal received, so zero means that no stop was asked for. A volatile
// sig_atomic_t is a type that a handler may portably write while the polling loop reads it.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal) { g_stop_signal = signal; }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for an orderly stop; a second one, with the default
  // action back in place, ends a stop that hangs.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// An empty path stays empty, so the caller can still tell that nothing was given and choose a
// default. With base "/srv/run", "agent.db" becomes "/srv/run/agent.db".
std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

std::string CurrentDirectory() {
  // The buffer doubles from 4096 bytes after each failure, and 2 MiB is the last size tried.
  // Failures that a larger buffer cannot cure, such as a removed directory, also end in ".".
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

const char* Outcome(fwbase::ResultCode code) {
  return fwbase::IsOk(code) ? "success" : "failure";
}

// The named objects the host offers, with the reference count check at the end.
struct Registration {
  std::string name;
  fwbase::IObject* object;
  // Gives the number of references still held. It is empty for the RPC facility, which the final
  // check therefore skips.
  std::function<int()> outstanding;
};

}  // namespace

int RunAgentHost(const RunOptions& options) {
  const std::string start_dir = CurrentDirectory();
  if (!options.install_dir.empty()) {
    const std::string install = Absolute(options.install_dir, start_dir);
    // Set before the module is loaded, so that code run by the loading already sees it. A value
    // inherited from the environment is replaced.
    setenv("HALVEX_APPPATH", install.c_str(), 1);
  }
  std::string module_path = Absolute(options.module, start_dir);
  if (module_path.empty()) module_path = ProgramDirectory() + "/libfilter_log.so";
  std::string db_path = Absolute(options.db, start_dir);
  if (!options.work_dir.empty() && chdir(options.work_dir.c_str()) != 0) {
    std::fprintf(stderr, "agent-host: cannot enter the working directory %s\n",
                 options.work_dir.c_str());
    return 1;
  }
  if (db_path.empty()) db_path = CurrentDirectory() + "/agent.db";

  CModuleLibrary module;
  std::string error;
  if (!module.Load(module_path, &error)) {
    std::fprintf(stderr, "agent-host: %s\n", error.c_str());
    return 1;
  }

  CEventRecorder recorder;
  if (!recorder.Open(db_path, &error)) {
    std::fprintf(stderr, "agent-host: %s\n", error.c_str());
    return 1;
  }
  ActivityClock clock;
  CRecordingRunLog run_log(&recorder, &clock);
  CRecordingLogOut log_out(&recorder, &clock);
  CRecordingWarningWindow warning(&recorder, &clock);
  CRecordingGlobalConfig config(&recorder, &clock, options.warning_mask, options.block_timeout);
  CRecordingCloudCenter cloud(&recorder, &clock);

  fwbase::IFWBase& base = fwbase::IFWBase::instance();
  // Installed before init, so that lines logged during init reach the recorder too.
  base.set_run_log(&run_log);

  std::vector<Registration> offered = {
      {fwbase::kObjLogOut, &log_out, [&] { return log_out.outstanding(); }},
      {fwbase::kObjWarningWindow, &warning, [&] { return warning.outstanding(); }},
      {fwbase::kObjGlobalConfig, &config, [&] { return config.outstanding(); }},
      {fwbase::kObjCloudCenter, &cloud, [&] { return cloud.outstanding(); }},
  };
  fwbase::IRpcFacility* facility = nullptr;
  std::unique_ptr<CBlacklistServer> blacklist;
  // Tested here as well as in the registration loop, because leaving the facility out also means
  // not creating it or its blacklist server.
  if (options.without.count(fwbase::kObjRpc) == 0) {
    facility = fwbase::CreateRpcFacility();
    if (facility == nullptr) {
      std::fprintf(stderr, "agent-host: the framework layer built no RPC facility\n");
    } else {
      blacklist = std::make_unique<CBlacklistServer>(facility->packer_factory(), &recorder,
                                                     &clock, options.blacklist_fail);
      if (facility->transport() != nullptr)
        facility->transport()->register_server(kBlacklistInterfaceId, blacklist.get());
      offered.push_back({fwbase::kObjRpc, facility, nullptr});
    }
  }
  // Remembers only the names that were accepted, so teardown does not unregister a name that this
  // run failed to register.
  std::vector<std::string> registered;
  for (const Registration& r : offered) {
    if (options.without.count(r.name) != 0) continue;
    fwbase::ResultCode rc = base.registry().register_object(r.name.c_str(), r.object);
    if (fwbase::IsOk(rc)) {
      registered.push_back(r.name);
    } else {
      std::fprintf(stderr, "agent-host: cannot register %s: 0x%08x\n", r.name.c_str(), rc);
    }
  }

  // Cleared before the handlers go in. In the opposite order, a signal arriving between the two
  // steps would be lost.
  g_stop_signal = 0;
  InstallStopHandlers();

  rpc::IIfaceRealize* realisation = module.realisation();
  const fwbase::ResultCode init_code = realisation->init(nullptr);
  std::printf("agent-host: init returned 0x%08x (%s)\n", init_code, Outcome(init_code));
  {
    const rpc::InterfaceDescription& d = realisation->description();
    rpc::MethodList methods;
    const fwbase::ResultCode listed = realisation->method_list(methods);
    std::string names;
    for (size_t i = 0; i < methods.size(); ++i)
      if (methods[i] != nullptr) names += (names.empty() ? "" : ", ") + methods[i]->name;
    std::printf("agent-host: interface %s %s, methods (0x%08x): %s\n", d.name.c_str(),
                d.id.c_str(), listed, names.c_str());
  }
  std::fflush(stdout);
  // Starts the quiet time after init, so that a slow init does not count as idleness.
  clock.Touch();

  std::vector<std::string> queue_names;
  for (const auto& queue : transport::kQueues) queue_names.push_back(queue.name);
  CQueueWatch watch(queue_names);
  std::vector<uint32_t> counts = watch.Counts();
  const int64_t idle_ms = options.exit_when_idle_ms;
  // A tenth of the idle limit, kept between 5 and 100 ms: a limit of 500 polls every 50 ms, 20
  // every 5 ms and 5000 every 100 ms. A negative limit means no idle exit, and the poll then only
  // bounds how late a signal is noticed.
  const int64_t poll_ms = idle_ms < 0 ? 100 : std::max<int64_t>(5, std::min<int64_t>(100, idle_ms / 10));
  // Counts of the queues that were not empty when the run ended on idle.
  std::string stuck;
  while (g_stop_signal == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    if (idle_ms < 0) continue;
    std::vector<uint32_t> now = watch.Counts();
    if (now != counts) {
      counts = now;
      clock.Touch();
      continue;
    }
    bool empty = true;
    for (uint32_t n : counts) empty = empty && n == 0;
    const int64_t quiet = clock.QuietMs();
    if (empty && quiet >= idle_ms) break;
    if (!empty && quiet >= idle_ms + 5000) {
      for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0)
          stuck += " " + queue_names[i] + "=" + std::to_string(counts[i]);
      break;
    }
  }
  if (g_stop_signal != 0) {
    std::printf("agent-host: signal %d, stopping\n", static_cast<int>(g_stop_signal));
  } else if (!stuck.empty()) {
    std::printf("agent-host: idle, but records the module does not take are left:%s\n",
                stuck.c_str());
  } else if (idle_ms >= 0) {
    std::printf("agent-host: idle for %lld ms, stopping\n", static_cast<long long>(idle_ms));
  }
  std::fflush(stdout);

  // Runs while the objects are still registered, since the module may use them until it has shut
  // down.
  realisation->fini();

  for (const std::string& name : registered) base.registry().unregister_object(name.c_str());
  // The transport must drop its pointer to the blacklist server first: the server belongs to this
  // function, while the facility may outlive the release if others hold references.
  if (facility != nullptr) {
    if (facility->transport() != nullptr)
      facility->transport()->register_server(kBlacklistInterfaceId, nullptr);
    facility->release();  // the reference CreateRpcFacility handed out
  }
  for (const Registration& r : offered) {
    if (!r.outstanding) continue;
    const int left = r.outstanding();
    if (left != 0)
      std::fprintf(stderr, "agent-host: %s still has %d reference(s) after fini\n",
                   r.name.c_str(), left);
  }
  std::printf("agent-host: fini done\n");
  std::fflush(stdout);

  // Nothing of the module runs any more: its run-log lines end here.
  base.set_run_log(nullptr);
  // Closed before dropped() is read, so that rows lost in the final write are counted as well.
  recorder.Close();
  module.Unload();
  if (recorder.dropped() != 0) {
    std::fprintf(stderr, "agent-host: %llu rows could not be recorded\n",
                 static_cast<unsigned long long>(recorder.dropped()));
  }
  return 0;
}

}  // namespace host
