// The agent framework as the module sees it: the process-wide singleton with
// its run-log writer, object registry and memory service, and the base class
// of every named object.
//
// This is our own Linux layer in place of the agent framework library. It is
// built as the shared library libfwbase.so so that the module, the agent host
// and the tests of one process share one singleton and one registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/framework/result.h"
#include "frame/framework/scoped_ref.h"

#define FWBASE_API __attribute__((visibility("default")))

namespace fwbase {

// Codes the framework layer itself answers with.
constexpr ResultCode kFwOk = 0x80010000u;
constexpr ResultCode kFwNotFound = 0x00010001u;  // registry: no such name
constexpr ResultCode kFwBadArgument = 0x00010002u;
constexpr ResultCode kFwNoMemory = 0x00010003u;
constexpr ResultCode kFwUnreachable = 0x00010004u;   // transport: no server
constexpr ResultCode kFwTimedOut = 0x00010005u;      // transport: no answer in time
constexpr ResultCode kFwServerFailed = 0x00010006u;  // transport: the server threw

// Receives every run-log line. Thread safety: called from any thread at once.
class FWBASE_API IRunLogWriter {
 public:
  virtual ~IRunLogWriter();
  // `location` may be null.
  virtual void write(uint32_t level, const char* message, const char* location) = 0;
};

class FWBASE_API IRunLog {
 public:
  // Mask of enabled run-log levels. Read without a lock by every reporter.
  static uint32_t ms_type_sign;
};

// Base of every object handed out by the registry. Each successful lookup
// hands out one reference, given back with one `release`.
class FWBASE_API IObject {
 public:
  virtual void release() = 0;
  virtual void add_ref() = 0;

 protected:
  virtual ~IObject();
};

// Named objects. Thread safety: every operation may run on any thread.
class FWBASE_API IObjectRegistry {
 public:
  virtual ~IObjectRegistry();
  // On success `*place` holds a new reference (the registry calls add_ref);
  // on failure `*place` is left null and kFwNotFound is returned.
  virtual ResultCode lookup(const char* name, IObject** place) = 0;
  // For the host and the tests. The registry holds one reference of its own
  // (add_ref on register, release on unregister). Registering an existing
  // name replaces it.
  virtual ResultCode register_object(const char* name, IObject* object) = 0;
  virtual void unregister_object(const char* name) = 0;
};

// A growable byte buffer that carries requests and replies.
class FWBASE_API IMessageBuffer {
 public:
  virtual void release() = 0;
  virtual uint8_t* data() = 0;
  // Sets the length; grows the buffer when needed. Bytes between the old and
  // the new length keep what was written there through `writable`; bytes never
  // written are zero. Unchanged when the room cannot be made.
  virtual void set_length(size_t length) = 0;
  // Address of `n` writable bytes starting at the current length; the length
  // itself is not changed (set_length takes the bytes in). Null when the room
  // cannot be made.
  virtual uint8_t* writable(size_t n) = 0;
  virtual bool append(const void* bytes, size_t n) = 0;
  virtual size_t length() const = 0;

 protected:
  virtual ~IMessageBuffer();
};

class FWBASE_API IMemoryService {
 public:
  virtual ~IMemoryService();
  // A new empty buffer with room for `size` bytes into `*place`.
  virtual ResultCode alloc_buffer(IMessageBuffer** place, size_t size) = 0;
  virtual void* alloc(size_t n) = 0;  // null on failure
  virtual void free(void* p) = 0;
};

class FWBASE_API IFWBase {
 public:
  static IFWBase& instance();

  virtual IRunLogWriter& run_log() = 0;
  virtual IObjectRegistry& registry() = 0;
  virtual IMemoryService& memory() = 0;

  // For the host and the tests: route run-log lines to `writer` (null: the
  // built-in writer, which prints to standard error). The writer must outlive
  // its installation.
  virtual void set_run_log(IRunLogWriter* writer) = 0;
  // For the tests: make the next `n` alloc_buffer calls fail (0: none).
  virtual void fail_next_allocations_for_testing(int n) = 0;

 protected:
  virtual ~IFWBase();
};

// Typed lookup: the registry contract gives each name one interface type
// (see objects.h), so the cast is static.
template <class T>
ResultCode LookupObject(const char* name, T** place) {
  IObject* object = nullptr;
  ResultCode rc = IFWBase::instance().registry().lookup(name, &object);
  *place = IsOk(rc) ? static_cast<T*>(object) : nullptr;
  return rc;
}

// The same, into a holder that gives the reference back.
template <class T>
ResultCode LookupObject(const char* name, ScopedRef<T>* place) {
  return LookupObject(name, place->receive());
}

}  // namespace fwbase
