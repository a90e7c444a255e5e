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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame/framework/rpc_internal.h"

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
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, IRpcServer*> by_id;
  std::map<IRpcServer*, int> running;

  // REQUIRES: lock holds mutex.
  void WaitIdle(std::unique_lock<std::mutex>& lock, IRpcServer* server) {
    idle.wait(lock, [&] {
      if (server == nullptr) return running.empty();
      return running.find(server) == running.end();
    });
  }
};

// One call in flight. The worker fills it; the caller takes the reply unless
// it gave up waiting, in which case the worker releases the reply itself.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
  ResultCode result = kFwServerFailed;
  IMessageBuffer* reply = nullptr;
  std::vector<uint8_t> request;  // a copy: the caller's buffer may go first
  uint8_t address[kAddressLength];
};

void RunHandler(std::shared_ptr<Servers> servers, std::shared_ptr<Pending> call, IRpcServer* server,
                uint32_t call_flag, uint32_t timeout_ms) {
  ResultCode rc = kFwServerFailed;
  try {
    rc = server->handle(call->request.data(), call->request.size(), call->address, kAddressLength,
                        call_flag, timeout_ms, call->reply);
  } catch (...) {
    rc = kFwServerFailed;
  }
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    call->done = true;
    call->result = rc;
    if (call->abandoned && call->reply != nullptr) {
      call->reply->release();
      call->reply = nullptr;
    }
  }
  call->done_signal.notify_all();
  {
    std::lock_guard<std::mutex> lock(servers->mutex);
    auto it = servers->running.find(server);
    if (it != servers->running.end() && --it->second == 0) servers->running.erase(it);
  }
  servers->idle.notify_all();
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Runs `task` on an idle worker, or on a new one when none is idle.
  // Throws (std::system_error, std::bad_alloc) with the task not queued when
  // a needed thread cannot start.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (tasks_.size() >= waiting_) {
      workers_.reserve(workers_.size() + 1);
      workers_.emplace_back([this] { Work(); });
    }
    tasks_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --waiting_;
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // GUARDED_BY(mutex_)
  size_t waiting_ = 0;                       // GUARDED_BY(mutex_): workers in wait
  bool stopping_ = false;                    // GUARDED_BY(mutex_)
  std::vector<std::thread> workers_;         // GUARDED_BY(mutex_); joined by the destructor
};

class InProcessTransport final : public ITransport {
 public:
  InProcessTransport() : servers_(std::make_shared<Servers>()) {}
  ~InProcessTransport() override {
    {
      std::unique_lock<std::mutex> lock(servers_->mutex);
      servers_->by_id.clear();
      servers_->WaitIdle(lock, nullptr);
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
    ResultCode rc = IFWBase::instance().memory().alloc_buffer(&call->reply, 0);
    if (IsFailed(rc) || call->reply == nullptr) return kFwNoMemory;

    IRpcServer* server = nullptr;
    {
      std::lock_guard<std::mutex> lock(servers_->mutex);
      auto it = servers_->by_id.find(id);
      if (it != servers_->by_id.end()) {
        server = it->second;
        ++servers_->running[server];
      }
    }
    if (server == nullptr) {
      call->reply->release();
      return kFwUnreachable;
    }
    try {
      std::shared_ptr<Servers> servers = servers_;
      pool_->Run([servers, call, server, call_flag, timeout_ms] {
        RunHandler(servers, call, server, call_flag, timeout_ms);
      });
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(servers_->mutex);
        auto it = servers_->running.find(server);
        if (it != servers_->running.end() && --it->second == 0) servers_->running.erase(it);
      }
      servers_->idle.notify_all();
      call->reply->release();
      return kFwNoMemory;
    }

    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->done_signal.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return call->done; })) {
      // The worker releases the reply when the server answers at last.
      call->abandoned = true;
      return kFwTimedOut;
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
    std::unique_lock<std::mutex> lock(servers_->mutex);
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
    servers_->WaitIdle(lock, old);
  }

 private:
  std::shared_ptr<Servers> servers_;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>();
};

}  // namespace

ITransport* NewInProcessTransport() { return new (std::nothrow) InProcessTransport(); }

}  // namespace fwbase
