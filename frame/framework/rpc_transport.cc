// The in-process transport of the RPC facility: a request buffer goes to the
// server registered for the interface id in its object address, on a worker
// thread of the transport's pool, and the caller waits at most the call's
// time-out. The pool starts a thread only when every worker is busy (a
// handler that outlives its caller's time-out keeps its worker), and its
// idle workers sleep until a call comes: a flood of calls reuses a few
// threads instead of starting one per call.
//
// Request buffer: the 4 header bytes, the packed call, then the 51-byte object
// address 0xFF "rpc:/" 0x01 "/local:" <36-byte interface id> "/". The server
// is handed the request without the address, and the address apart.
//
// Thread safety: send and register_server may run on any thread at once. A
// server is called on a worker thread; register_server and the transport's
// destruction wait until no worker is still in a handler of a server they
// remove, so a server may be destroyed once it has been unregistered. The
// destruction then ends and joins the pool's threads.
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame/framework/rpc_internal.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

namespace fwbase {

namespace {

constexpr size_t kAddressLength = 51;
constexpr size_t kIdLength = 36;
constexpr size_t kRequestHeader = 4;

// The interface id of a well-formed object address, or false.
bool ParseAddress(const uint8_t* a, std::string* id) {
  static const char kPrefix[] =
      "\xff"
      "rpc:/"
      "\x01"
      "/local:";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;  // 14
  static_assert(kPrefixLength + kIdLength + 1 == kAddressLength, "address layout");
  if (std::memcmp(a, kPrefix, kPrefixLength) != 0) return false;
  if (a[kAddressLength - 1] != '/') return false;
  id->assign(reinterpret_cast<const char*>(a + kPrefixLength), kIdLength);
  return true;
}

// Servers and the count of handlers running in each; shared with the workers
// so that a worker that outlives its caller never touches a freed transport.
struct Servers {
  platform::Mutex mutex;
  platform::CondVar idle;  // a server's last running handler returned
  std::map<std::string, IRpcServer*> by_id GUARDED_BY(mutex);
  std::map<IRpcServer*, int> running GUARDED_BY(mutex);

  // Until no handler of `server` (of any server when null) runs.
  void WaitIdle(IRpcServer* server) REQUIRES(mutex) {
    while (server == nullptr ? !running.empty() : running.find(server) != running.end())
      idle.Wait(&mutex);
  }
};

// One call in flight. The worker fills it; the caller takes the reply unless
// it gave up waiting, in which case the worker releases the reply itself.
struct Pending {
  platform::Mutex mutex;
  platform::CondVar done_signal;
  bool done GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;
  ResultCode result GUARDED_BY(mutex) = kFwServerFailed;
  // The handler's buffer (also handed to the worker apart), from the time
  // the call is queued until the caller takes it or the worker releases it.
  IMessageBuffer* reply GUARDED_BY(mutex) = nullptr;
  // Set before the call is queued and only read after: no lock.
  std::vector<uint8_t> request;  // a copy: the caller's buffer may go first
  uint8_t address[kAddressLength];
};

void RunHandler(std::shared_ptr<Servers> servers, std::shared_ptr<Pending> call, IRpcServer* server,
                IMessageBuffer* reply, uint32_t call_flag, uint32_t timeout_ms) {
  ResultCode rc = kFwServerFailed;
  try {
    rc = server->handle(call->request.data(), call->request.size(), call->address, kAddressLength,
                        call_flag, timeout_ms, reply);
  } catch (...) {
    rc = kFwServerFailed;
  }
  {
    platform::MutexLock lock(&call->mutex);
    call->done = true;
    call->result = rc;
    if (call->abandoned && call->reply != nullptr) {
      call->reply->release();
      call->reply = nullptr;
    }
  }
  call->done_signal.NotifyAll();
  {
    platform::MutexLock lock(&servers->mutex);
    auto it = servers->running.find(server);
    if (it != servers->running.end() && --it->second == 0) servers->running.erase(it);
  }
  servers->idle.NotifyAll();
}

// Worker threads that run the calls' handlers, started as the calls need
// them and kept until the pool is destroyed.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Ends every worker once the tasks handed to it have run, and joins them.
  ~WorkerPool() {
    std::vector<std::thread> workers;  // no task is handed over any more
    {
      platform::MutexLock lock(&mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.NotifyAll();
    for (std::thread& worker : workers) worker.join();
  }

  // Runs `task` on an idle worker, or on a new one when none is idle.
  // Throws (std::system_error, std::bad_alloc) with the task not queued when
  // a needed thread cannot start.
  void Run(std::function<void()> task) {
    {
      platform::MutexLock lock(&mutex_);
      if (tasks_.size() >= waiting_) {
        workers_.reserve(workers_.size() + 1);
        workers_.emplace_back([this] { Work(); });
      }
      tasks_.push_back(std::move(task));
    }
    wake_.NotifyOne();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        platform::MutexLock lock(&mutex_);
        ++waiting_;
        while (!stopping_ && tasks_.empty()) wake_.Wait(&mutex_);
        --waiting_;
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  platform::Mutex mutex_;
  platform::CondVar wake_;  // a task queued, or stopping
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  size_t waiting_ GUARDED_BY(mutex_) = 0;  // workers in wait
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);  // joined by the destructor
};

class InProcessTransport final : public ITransport {
 public:
  InProcessTransport() : servers_(std::make_shared<Servers>()) {}
  ~InProcessTransport() override {
    {
      platform::MutexLock lock(&servers_->mutex);
      servers_->by_id.clear();
      servers_->WaitIdle(nullptr);
    }
    pool_.reset();  // every handler has returned: the workers end at once
  }

  ResultCode send(IMessageBuffer** reply, IMessageBuffer* request, uint32_t call_flag,
                  uint32_t timeout_ms, void* /*context*/, uint32_t /*a*/, uint32_t /*b*/) override {
    if (reply == nullptr) return kFwBadArgument;
    *reply = nullptr;
    if (request == nullptr) return kFwBadArgument;
    const size_t length = request->length();
    const uint8_t* bytes = request->data();
    if (bytes == nullptr || length < kRequestHeader + kAddressLength) return kFwBadArgument;
    std::string id;
    if (!ParseAddress(bytes + length - kAddressLength, &id)) return kFwBadArgument;

    std::shared_ptr<Pending> call;
    try {
      call = std::make_shared<Pending>();
      call->request.assign(bytes, bytes + length - kAddressLength);
    } catch (const std::bad_alloc&) {
      return kFwNoMemory;
    }
    std::memcpy(call->address, bytes + length - kAddressLength, kAddressLength);
    IMessageBuffer* reply_buffer = nullptr;
    ResultCode rc = IFWBase::instance().memory().alloc_buffer(&reply_buffer, 0);
    if (IsFailed(rc) || reply_buffer == nullptr) return kFwNoMemory;
    {
      platform::MutexLock lock(&call->mutex);
      call->reply = reply_buffer;
    }

    IRpcServer* server = nullptr;
    {
      platform::MutexLock lock(&servers_->mutex);
      auto it = servers_->by_id.find(id);
      if (it != servers_->by_id.end()) {
        server = it->second;
        ++servers_->running[server];
      }
    }
    if (server == nullptr) {
      reply_buffer->release();
      return kFwUnreachable;
    }
    try {
      std::shared_ptr<Servers> servers = servers_;
      pool_->Run([servers, call, server, reply_buffer, call_flag, timeout_ms] {
        RunHandler(servers, call, server, reply_buffer, call_flag, timeout_ms);
      });
    } catch (...) {
      {
        platform::MutexLock lock(&servers_->mutex);
        auto it = servers_->running.find(server);
        if (it != servers_->running.end() && --it->second == 0) servers_->running.erase(it);
      }
      servers_->idle.NotifyAll();
      reply_buffer->release();  // not queued: no worker holds it
      return kFwNoMemory;
    }

    platform::MutexLock lock(&call->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!call->done) {
      if (!call->done_signal.WaitUntil(&call->mutex, deadline) && !call->done) {
        // The worker releases the reply when the server answers at last.
        call->abandoned = true;
        return kFwTimedOut;
      }
    }
    IMessageBuffer* answer = call->reply;
    call->reply = nullptr;
    if (IsFailed(call->result)) {
      answer->release();
      return call->result;
    }
    *reply = answer;
    return call->result;
  }

  void register_server(const std::string& interface_id, IRpcServer* server) override {
    platform::MutexLock lock(&servers_->mutex);
    IRpcServer* old = nullptr;
    auto it = servers_->by_id.find(interface_id);
    if (it != servers_->by_id.end()) old = it->second;
    if (server == nullptr) {
      if (it != servers_->by_id.end()) servers_->by_id.erase(it);
    } else {
      servers_->by_id[interface_id] = server;
    }
    if (old == nullptr || old == server) return;
    for (const auto& entry : servers_->by_id)
      if (entry.second == old) return;  // still serving another id
    servers_->WaitIdle(old);
  }

 private:
  std::shared_ptr<Servers> servers_;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>();
};

}  // namespace

ITransport* NewInProcessTransport() { return new (std::nothrow) InProcessTransport(); }

}  // namespace fwbase
