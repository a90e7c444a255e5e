/*
 * Packs calls into plain bytes, records what a test's client sends, and answers with a result code
 * the test has chosen. A call gathers values in its argument list and serialises them; send copies
 * the request, runs the test's hook and hands out a reply buffer, whose bytes a reply object then
 * unpacks. Calls, values, replies and reply buffers raise the facility's live_ counter when built
 * and lower it in release, so the facility must outlive them. The mutex guards just the two
 * recorded lists.
 */
#include "tests/support/fake_rpc.h"

#include <cstring>
#include <memory>

#include "frame/framework/objects.h"

namespace login_test {

namespace {

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The caller must have checked that four bytes are there. Each byte is widened to uint32_t before
// the shift, since a p[3] of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class TextValue final : public fwbase::IValue {
 public:
  // Copies exactly size bytes, so zero bytes inside the data survive and the caller's memory need
  // not outlast the value.
  TextValue(std::atomic<int>* live, uint32_t type, const void* data, size_t size)
      : live_(live), type_(type), bytes_(static_cast<const char*>(data), size) {
    live_->fetch_add(1);
  }
  void release() override {
    live_->fetch_sub(1);
    delete this;
  }
  uint32_t type_code() const override { return type_; }
  const uint8_t* bytes() const override { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  size_t size() const override { return bytes_.size(); }
  fwbase::IFieldReader* field_reader() override { return nullptr; }
  size_t element_count() const override { return 0; }
  fwbase::IValue* element(size_t) override { return nullptr; }
  // A value has no elements here, but the call still takes ownership: releasing the element at
  // once keeps the live count from staying up.
  void append_element(fwbase::IValue* element) override { element->release(); }

 private:
  // Private, so that release is the way to destroy a value and the counter cannot be bypassed by a
  // plain delete or a stack object.
  ~TextValue() override = default;
  std::atomic<int>* live_;
  uint32_t type_;
  std::string bytes_;
};

// Owns the values added to it and releases them when it is destroyed. As a member of a call or
// reply it goes down with that object, so releasing a call also takes its arguments off the live
// count.
class ArgList final : public fwbase::IArgList {
 public:
  ~ArgList() override {
    for (auto* v : values_) v->release();
  }
  size_t count() const override { return values_.size(); }
  fwbase::IValue* get(size_t i) override { return i < values_.size() ? values_[i] : nullptr; }
  void add(fwbase::IValue* value) override { values_.push_back(value); }

 private:
  std::vector<fwbase::IValue*> values_;
};

class FakeCall final : public fwbase::ICall {
 public:
  FakeCall(FakeRpcFacility* owner, const char* method) : owner_(owner), method_(method) {
    owner_->live_.fetch_add(1);
  }
  // All or nothing: when the packed call does not fit in room, dst stays untouched and the answer
  // is 0, the same as with the serialize_nothing knob.
  size_t serialize(uint8_t* dst, size_t room) override {
    if (owner_->serialize_nothing) return 0;
    const std::string packed = Packed();
    if (packed.size() > room) return 0;
    std::memcpy(dst, packed.data(), packed.size());
    return packed.size();
  }
  int unpack(const uint8_t*, size_t) override { return 0; }
  size_t packed_size() const override { return Packed().size(); }
  void release() override {
    owner_->live_.fetch_sub(1);
    delete this;
  }
  const char* method_name() const override { return method_.c_str(); }
  fwbase::IArgList* args() override { return &args_; }

 private:
  ~FakeCall() override = default;
  // Method "Add" with one two-byte argument gives 4 + 1 + 4 + 2 = 11 bytes. Only the low byte of
  // the type code is kept, so codes must stay below 256 to be decoded unchanged.
  std::string Packed() const {
    std::string out = method_;
    out.push_back('\0');
    for (size_t i = 0; i < args_.count(); ++i) {
      // The interface's get is not const, though it changes nothing in ArgList; the cast lets
      // packed_size stay const.
      fwbase::IValue* v = const_cast<ArgList&>(args_).get(i);
      out.push_back(static_cast<char>(v->type_code()));
      PutU32(&out, static_cast<uint32_t>(v->size()));
      out.append(reinterpret_cast<const char*>(v->bytes()), v->size());
    }
    return out;
  }
  FakeRpcFacility* owner_;
  std::string method_;
  ArgList args_;
};

class FakeReply final : public fwbase::IReply {
 public:
  explicit FakeReply(FakeRpcFacility* owner) : owner_(owner) { owner_->live_.fetch_add(1); }
  size_t serialize(uint8_t*, size_t) override { return 0; }
  // Bytes after the first four are ignored. On failure result_ keeps its former value, 0 for a
  // fresh reply, so callers must look at the return value before the code.
  int unpack(const uint8_t* src, size_t length) override {
    if (owner_->unpack_fails || length < 4) return 0;
    result_ = GetU32(src);
    return 1;
  }
  size_t packed_size() const override { return 4; }
  void release() override {
    owner_->live_.fetch_sub(1);
    delete this;
  }
  fwbase::ResultCode result_code() const override { return result_; }
  fwbase::IArgList* return_value() override { return &value_; }

 private:
  ~FakeReply() override = default;
  FakeRpcFacility* owner_;
  fwbase::ResultCode result_ = 0;
  ArgList value_;
};

// A reply buffer that counts itself among the facility's live objects.
class CountedBuffer final : public fwbase::IMessageBuffer {
 public:
  explicit CountedBuffer(std::atomic<int>* live) : live_(live) { live_->fetch_add(1); }
  void release() override {
    live_->fetch_sub(1);
    delete this;
  }
  uint8_t* data() override { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  void set_length(size_t length) override { bytes_.resize(length, '\0'); }
  // The client never writes a reply buffer; a fake that gave room it does
  // not own would hide a misuse.
  uint8_t* writable(size_t) override { return nullptr; }
  bool append(const void* src, size_t n) override {
    bytes_.append(static_cast<const char*>(src), n);
    return true;
  }
  size_t length() const override { return bytes_.size(); }

 private:
  ~CountedBuffer() override = default;
  std::atomic<int>* live_;
  std::string bytes_;
};

}  // namespace

// Reverses FakeCall::Packed. ok turns true only when the input ends exactly at the end of an
// argument, or right after the method's zero byte; on a cut input the method and the arguments
// read so far are still returned.
DecodedCall DecodeFakeCall(const std::string& packed) {
  DecodedCall call;
  size_t zero = packed.find('\0');
  if (zero == std::string::npos) return call;
  call.method = packed.substr(0, zero);
  size_t pos = zero + 1;
  while (pos < packed.size()) {
    // Five is the argument's header: one type byte and four size bytes.
    if (packed.size() - pos < 5) return call;
    uint32_t type = static_cast<uint8_t>(packed[pos]);
    uint32_t size = GetU32(reinterpret_cast<const uint8_t*>(packed.data() + pos + 1));
    pos += 5;
    // Compares with what is left instead of adding size to pos, so a huge size in damaged input is
    // refused without any sum that could overflow. The subtraction cannot wrap, as the header
    // check keeps pos within the input.
    if (packed.size() - pos < size) return call;
    call.args.emplace_back(type, packed.substr(pos, size));
    pos += size;
  }
  call.ok = true;
  return call;
}

FakeRpcFacility::FakeRpcFacility() = default;
FakeRpcFacility::~FakeRpcFacility() = default;

std::vector<SentRequest> FakeRpcFacility::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
std::vector<std::string> FakeRpcFacility::created_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// The name is recorded before no_call is looked at, so created_calls also shows attempts that got
// null. A null method is recorded as an empty name.
fwbase::ICall* FakeRpcFacility::create_call(const char* method) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(method ? method : "");
  }
  if (no_call) return nullptr;
  return new FakeCall(this, method ? method : "");
}

fwbase::IReply* FakeRpcFacility::create_reply(void*, fwbase::ResultCode) {
  if (no_reply_object) return nullptr;
  return new FakeReply(this);
}

fwbase::IValue* FakeRpcFacility::pack_value(uint32_t type_code, const void* data, size_t size,
                                            int flags) {
  if (no_value || flags != 0) return nullptr;
  return new TextValue(&live_, type_code, data, size);
}

// The request is copied and stored before the outcome is decided, so failing sends are recorded
// too. The request itself is neither kept nor released here.
fwbase::ResultCode FakeRpcFacility::send(fwbase::IMessageBuffer** reply,
                                         fwbase::IMessageBuffer* request, uint32_t call_flag,
                                         uint32_t timeout_ms, void* context, uint32_t a,
                                         uint32_t b) {
  SentRequest sent;
  sent.bytes.assign(reinterpret_cast<const char*>(request->data()), request->length());
  sent.call_flag = call_flag;
  sent.timeout_ms = timeout_ms;
  sent.context = context;
  sent.a = a;
  sent.b = b;
  {
    // The lock ends with this block, before on_send runs: the hook may call requests() without
    // deadlocking on the mutex, and it already finds this request there.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(sent);
  }
  if (on_send) on_send();
  const bool ok = fwbase::IsOk(send_result);
  // When neither holds, *reply is left as the caller set it. Otherwise the caller receives the
  // buffer and must release it, or live_objects stays above zero. send_result reports the
  // transport's outcome, while remote_result travels inside the reply, so a send can succeed and
  // still carry a remote failure.
  if (ok || reply_on_failure) {
    auto* buffer = new CountedBuffer(&live_);
    std::string bytes;
    PutU32(&bytes, remote_result);
    buffer->append(bytes.data(), bytes.size());
    *reply = buffer;
  }
  return send_result;
}

ScopedRpcRegistration::ScopedRpcRegistration(fwbase::IRpcFacility* facility) {
  fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, facility);
}
// Unregisters by key alone, so whatever is registered under kObjRpc at that moment is what goes;
// nested registrations would affect each other.
ScopedRpcRegistration::~ScopedRpcRegistration() {
  fwbase::IFWBase::instance().registry().unregister_object(fwbase::kObjRpc);
}

}  // namespace login_test
