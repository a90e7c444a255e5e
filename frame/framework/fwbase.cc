// The framework singleton: registry, run-log writer and memory service.
#include "frame/framework/fwbase.h"

#include "platform/mutex.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace fwbase {

// Starts with all 32 bits set, so no level is masked out until the host narrows the mask.
uint32_t IRunLog::ms_type_sign = 0xFFFFFFFFu;

IRunLogWriter::~IRunLogWriter() = default;
IObject::~IObject() = default;
IObjectRegistry::~IObjectRegistry() = default;
IMessageBuffer::~IMessageBuffer() = default;
IMemoryService::~IMemoryService() = default;
IFWBase::~IFWBase() = default;

namespace {

class StderrRunLog final : public IRunLogWriter {
 public:
  void write(uint32_t level, const char* message, const char* location) override {
    // Null texts are replaced first, because passing null for %s is undefined.
    std::fprintf(stderr, "[runlog %u] %s | %s\n", level, message ? message : "",
                 location ? location : "(no location)");
  }
};

class Registry final : public IObjectRegistry {
 public:
  ~Registry() override {
    // Objects still registered at process exit are left to the OS: their
    // owners (host, tests) may already be gone.
  }
  ResultCode lookup(const char* name, IObject** place) override {
    if (place == nullptr) return kFwBadArgument;
    *place = nullptr;
    if (name == nullptr) return kFwBadArgument;
    platform::MutexLock lock(&mutex_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return kFwNotFound;
    // Taken while the lock is held: otherwise another thread could unregister the object and drop
    // its last reference between the find and this call.
    it->second->add_ref();
    *place = it->second;
    return kFwOk;
  }
  ResultCode register_object(const char* name, IObject* object) override {
    if (name == nullptr || object == nullptr) return kFwBadArgument;
    // The new reference comes before the old one is dropped, so registering the same object again
    // under its name never takes its count through zero.
    object->add_ref();
    IObject* old = nullptr;
    {
      platform::MutexLock lock(&mutex_);
      // A new name gets a null slot here, which leaves `old` null and nothing to release.
      IObject*& slot = objects_[name];
      old = slot;
      slot = object;
    }
    // Released after the lock is gone, since this may destroy the object and its destructor may
    // call the registry.
    if (old != nullptr) old->release();
    return kFwOk;
  }
  void unregister_object(const char* name) override {
    if (name == nullptr) return;
    IObject* old = nullptr;
    {
      platform::MutexLock lock(&mutex_);
      auto it = objects_.find(name);
      if (it == objects_.end()) return;
      old = it->second;
      objects_.erase(it);
    }
    old->release();
  }

 private:
  platform::Mutex mutex_;
  std::map<std::string, IObject*> objects_ GUARDED_BY(mutex_);
};

// Storage and length apart: bytes written through `writable` beyond the
// length stay in place until `set_length` takes them in.
class MessageBuffer final : public IMessageBuffer {
 public:
  MessageBuffer() = default;
  void release() override { delete this; }
  uint8_t* data() override { return bytes_.data(); }
  // Shortening keeps the storage and its bytes, so a later longer length shows the old bytes
  // again, not zeros.
  void set_length(size_t length) override {
    if (!Room(length)) return;
    length_ = length;
  }
  uint8_t* writable(size_t n) override {
    // The first test keeps `length_ + n` from wrapping round to a small size that Room would
    // accept. The returned address holds only until the storage next grows, as a resize may move
    // it.
    if (n > SIZE_MAX - length_ || !Room(length_ + n)) return nullptr;
    return bytes_.data() + length_;
  }
  bool append(const void* src, size_t n) override {
    if (n == 0) return true;
    uint8_t* room = writable(n);
    if (room == nullptr || src == nullptr) return false;
    std::memcpy(room, src, n);
    // With length 4 and n = 3 the bytes land at offsets 4 to 6 and the length becomes 7.
    length_ += n;
    return true;
  }
  size_t length() const override { return length_; }

  // Storage of at least `n` bytes (and at least one, so that data() is never
  // null); bytes never written are zero.
  bool Room(size_t n) {
    if (n == 0) n = 1;
    if (bytes_.size() >= n) return true;
    try {
      bytes_.resize(n, 0);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_ = 0;
};

class Memory final : public IMemoryService {
 public:
  ResultCode alloc_buffer(IMessageBuffer** place, size_t size) override {
    if (place == nullptr) return kFwBadArgument;
    *place = nullptr;
    if (fail_next_.load() > 0) {
      fail_next_.fetch_sub(1);
      return kFwNoMemory;
    }
    MessageBuffer* buffer = new (std::nothrow) MessageBuffer();
    // Room only makes storage: a buffer allocated with size 100 still has length 0.
    if (buffer == nullptr || !buffer->Room(size)) {
      delete buffer;
      return kFwNoMemory;
    }
    *place = buffer;
    return kFwOk;
  }
  // malloc(0) may return null, which callers would take for a failure, so at least one byte is
  // requested.
  void* alloc(size_t n) override { return std::malloc(n == 0 ? 1 : n); }
  void free(void* p) override { std::free(p); }

  std::atomic<int> fail_next_{0};
};

class FWBase final : public IFWBase {
 public:
  IRunLogWriter& run_log() override {
    // Loaded once, so that the null test and the use see the same pointer even if set_run_log runs
    // in between.
    IRunLogWriter* w = writer_.load();
    return w != nullptr ? *w : stderr_writer_;
  }
  IObjectRegistry& registry() override { return registry_; }
  IMemoryService& memory() override { return memory_; }
  void set_run_log(IRunLogWriter* writer) override { writer_.store(writer); }
  void fail_next_allocations_for_testing(int n) override { memory_.fail_next_.store(n); }

 private:
  StderrRunLog stderr_writer_;
  std::atomic<IRunLogWriter*> writer_{nullptr};
  Registry registry_;
  Memory memory_;
};

}  // namespace

IFWBase& IFWBase::instance() {
  // Never destroyed: receiver threads and late releases may still reach it
  // while static objects of the process are torn down.
  static FWBase* base = new FWBase();
  return *base;
}

}  // namespace fwbase
