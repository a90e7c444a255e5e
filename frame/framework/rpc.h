// The RPC facility "obj.fws.rpc": the call packer factory with its call,
// reply and value objects, and the transport that carries a request buffer to
// the server named by its object address and brings back the reply buffer.
//
// The packed layout is the framework layer's own; it is defined and documented
// in frame/framework/rpc_packer.cc. Ownership: every object returned by a
// factory belongs to the caller until it calls `release`. A value added to an
// argument list belongs to the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/framework/fwbase.h"

namespace fwbase {

// Type codes of packed values.
constexpr uint32_t kTypeWord = 3;     // one 32-bit word
constexpr uint32_t kTypeText = 13;    // a byte string
constexpr uint32_t kTypeRecord = 20;  // a record of 32-bit words, read with a field reader
constexpr uint32_t kTypeArray = 21;   // an array of values (records)

// Yields the fields of a record one at a time.
class FWBASE_API IFieldReader {
 public:
  virtual ~IFieldReader();
  // Address of the next 32-bit word, or null when the record has no more.
  virtual const void* next() = 0;
};

class FWBASE_API IValue {
 public:
  virtual void release() = 0;
  virtual uint32_t type_code() const = 0;
  // Text: its bytes. Word or record: the words, little-endian. Array: null.
  virtual const uint8_t* bytes() const = 0;
  virtual size_t size() const = 0;
  // A reader over the words, starting at the first. Owned by the value; each
  // call starts a new pass.
  virtual IFieldReader* field_reader() = 0;
  // Array elements (0 for other types). Elements belong to the array.
  virtual size_t element_count() const = 0;
  virtual IValue* element(size_t i) = 0;
  virtual void append_element(IValue* element) = 0;  // takes ownership

 protected:
  virtual ~IValue();
};

class FWBASE_API IArgList {
 public:
  virtual ~IArgList();
  virtual size_t count() const = 0;
  // The i-th value, or null when there is none. Owned by the list.
  virtual IValue* get(size_t i) = 0;
  virtual void add(IValue* value) = 0;  // takes ownership
};

// What calls and replies share.
class FWBASE_API IPacked {
 public:
  // Serialise into `room` bytes at `dst`; bytes written, 0 when it does not fit.
  virtual size_t serialize(uint8_t* dst, size_t room) = 0;
  // Replace the content with the packed bytes; 0 on failure.
  virtual int unpack(const uint8_t* src, size_t length) = 0;
  virtual size_t packed_size() const = 0;
  virtual void release() = 0;

 protected:
  virtual ~IPacked();
};

class FWBASE_API ICall : public IPacked {
 public:
  virtual const char* method_name() const = 0;
  virtual IArgList* args() = 0;
};

class FWBASE_API IReply : public IPacked {
 public:
  virtual ResultCode result_code() const = 0;
  virtual IArgList* return_value() = 0;
};

class FWBASE_API ICallPackerFactory {
 public:
  virtual ~ICallPackerFactory();
  // A call object for `method`; "" gives one for an incoming call to unpack.
  virtual ICall* create_call(const char* method) = 0;
  // A reply carrying `result` (context: opaque, not read by this layer), or,
  // when `result` is 0 and `reply_buffer` is given, an empty reply to unpack.
  virtual IReply* create_reply(void* context_or_reply_buffer, ResultCode result) = 0;
  // A value of `type_code` holding a copy of `size` bytes at `data`
  // (kTypeArray: an empty array; data and size unused). `flags` must be 0.
  virtual IValue* pack_value(uint32_t type_code, const void* data, size_t size, int flags) = 0;
};

// Server side of an interface reached through the transport.
class FWBASE_API IRpcServer {
 public:
  virtual ~IRpcServer();
  // `request` holds the 4 header bytes, the packed call (and nothing else).
  // Fill `reply` (an empty buffer) with a packed reply and return the
  // transport's result.
  virtual ResultCode handle(const uint8_t* request, size_t length, const uint8_t* address,
                            size_t address_length, uint32_t call_flag, uint32_t timeout_ms,
                            IMessageBuffer* reply) = 0;
};

class FWBASE_API ITransport {
 public:
  virtual ~ITransport();
  // Sends `request`, whose last 51 bytes are the object address (0xFF "rpc:/"
  // 0x01 "/local:" <36-byte interface id> "/"), to the server registered for
  // that interface id, and waits at most `timeout_ms`. On success `*reply`
  // holds the reply buffer (caller releases). The request stays the caller's.
  // Failures (reply null): kFwBadArgument for a request without header and
  // well-formed address, kFwUnreachable when no server is registered for the
  // id, kFwTimedOut when the server has not answered in time (its late reply
  // is dropped), or the server's own failure code.
  virtual ResultCode send(IMessageBuffer** reply, IMessageBuffer* request, uint32_t call_flag,
                          uint32_t timeout_ms, void* context, uint32_t a, uint32_t b) = 0;
  // For the host and the tests. Null `server` removes the registration.
  // Replacing or removing a server waits until its handlers still running
  // (calls that timed out included) have returned; then it may be destroyed.
  virtual void register_server(const std::string& interface_id, IRpcServer* server) = 0;
};

class FWBASE_API IRpcFacility : public IObject {
 public:
  virtual ICallPackerFactory* packer_factory() = 0;
  virtual ITransport* transport() = 0;
};

// The framework's in-process RPC facility (a fresh object with one reference).
// The host and the tests register it as "obj.fws.rpc".
FWBASE_API IRpcFacility* CreateRpcFacility();

}  // namespace fwbase
