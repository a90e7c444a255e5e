// The call packer factory of the RPC facility: calls, replies and values, and
// the packed layout that carries them between a client and a server.
//
// Packed layout (all integers are 32-bit little-endian):
//
//   value   := type:u32  length:u32  payload[length]
//     word   (type 3):  length 4, the word
//     text   (type 13): length = byte count, the bytes (no terminator)
//     record (type 20): length = 4 * n, the n words in order
//     array  (type 21): payload = count:u32  value[count]; the values fill the
//                       payload exactly. Arrays nest at most kMaxDepth deep.
//   call    := "FWC1"  name_length:u32  name[name_length]  argc:u32  value[argc]
//   reply   := "FWR1"  result:u32  count:u32  value[count]   (the return value)
//
// A call's method name holds no zero byte. A packed call or reply fills the
// bytes handed to unpack exactly: a short, long or inconsistent buffer does
// not unpack. Unpacking checks every length against the bytes that remain
// before it reads or reserves anything, so hostile bytes give 0, never a read
// past the buffer, and an unpack that fails leaves the object empty.
//
// Thread safety: the factory is stateless. A call, reply or value object is
// used by one thread at a time.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame/framework/rpc_internal.h"

namespace fwbase {

IFieldReader::~IFieldReader() = default;
IValue::~IValue() = default;
IArgList::~IArgList() = default;
IPacked::~IPacked() = default;
ICallPackerFactory::~ICallPackerFactory() = default;
IRpcServer::~IRpcServer() = default;
ITransport::~ITransport() = default;

namespace {

constexpr uint32_t kCallMagic = 0x31435746u;   // "FWC1"
constexpr uint32_t kReplyMagic = 0x31525746u;  // "FWR1"
constexpr size_t kValueHeader = 8;
constexpr int kMaxDepth = 4;

void PutWord(std::vector<uint8_t>* out, uint32_t w) {
  uint8_t b[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                  static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
  out->insert(out->end(), b, b + 4);
}

uint32_t GetWordAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A bounded cursor over hostile bytes.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool Word(uint32_t* w) {
    if (left_ < 4) return false;
    *w = GetWordAt(p_);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  bool Bytes(size_t n, const uint8_t** at) {
    if (left_ < n) return false;
    *at = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

class Value;

class WordReader final : public IFieldReader {
 public:
  void Reset(const uint8_t* words, size_t count) {
    words_ = words;
    count_ = count;
    next_ = 0;
  }
  const void* next() override {
    if (next_ >= count_) return nullptr;
    return words_ + 4 * next_++;
  }

 private:
  const uint8_t* words_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
};

class Value final : public IValue {
 public:
  explicit Value(uint32_t type) : type_(type) {}
  void release() override { delete this; }
  uint32_t type_code() const override { return type_; }
  const uint8_t* bytes() const override { return type_ == kTypeArray ? nullptr : payload_.data(); }
  size_t size() const override { return type_ == kTypeArray ? 0 : payload_.size(); }
  IFieldReader* field_reader() override {
    // Words are only read from word and record values; a text has none.
    size_t words = (type_ == kTypeWord || type_ == kTypeRecord) ? payload_.size() / 4 : 0;
    reader_.Reset(payload_.data(), words);
    return &reader_;
  }
  size_t element_count() const override { return elements_.size(); }
  IValue* element(size_t i) override { return i < elements_.size() ? elements_[i].get() : nullptr; }
  void append_element(IValue* element) override {
    if (element == nullptr) return;
    if (type_ != kTypeArray) {
      element->release();
      return;
    }
    Adopt(element);
  }

  // Bytes this value takes when packed.
  size_t PackedSize() const {
    if (type_ != kTypeArray) return kValueHeader + payload_.size();
    size_t n = kValueHeader + 4;
    for (const auto& e : elements_) n += e->PackedSize();
    return n;
  }
  void Pack(std::vector<uint8_t>* out) const {
    PutWord(out, type_);
    PutWord(out, static_cast<uint32_t>(PackedSize() - kValueHeader));
    if (type_ != kTypeArray) {
      out->insert(out->end(), payload_.begin(), payload_.end());
      return;
    }
    PutWord(out, static_cast<uint32_t>(elements_.size()));
    for (const auto& e : elements_) e->Pack(out);
  }

  // One packed value from `in`; null when the bytes are not a value.
  static Value* Unpack(Reader* in, int depth) {
    uint32_t type = 0, length = 0;
    if (!in->Word(&type) || !in->Word(&length)) return nullptr;
    const uint8_t* payload = nullptr;
    if (!in->Bytes(length, &payload)) return nullptr;
    switch (type) {
      case kTypeWord:
        if (length != 4) return nullptr;
        break;
      case kTypeText:
        break;
      case kTypeRecord:
        if (length % 4 != 0) return nullptr;
        break;
      case kTypeArray:
        return UnpackArray(payload, length, depth);
      default:
        return nullptr;
    }
    std::unique_ptr<Value> v(new (std::nothrow) Value(type));
    if (!v) return nullptr;
    try {
      v->payload_.assign(payload, payload + length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return v.release();
  }

  bool SetPayload(const void* data, size_t size) {
    try {
      const uint8_t* p = static_cast<const uint8_t*>(data);
      payload_.assign(p, p + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  using Owned = ScopedRef<Value>;

  void Adopt(IValue* element) {
    // Every value of this layer is a Value; a foreign one cannot be packed.
    Value* v = dynamic_cast<Value*>(element);
    if (v == nullptr) {
      element->release();
      return;
    }
    try {
      elements_.emplace_back(v);
    } catch (const std::bad_alloc&) {
      // emplace_back did not take it: give it back here.
      v->release();
    }
  }

  static Value* UnpackArray(const uint8_t* payload, size_t length, int depth) {
    if (depth >= kMaxDepth) return nullptr;
    Reader in(payload, length);
    uint32_t count = 0;
    if (!in.Word(&count)) return nullptr;
    // Each element takes at least its header: bound the count before reserving.
    if (count > in.left() / kValueHeader) return nullptr;
    std::unique_ptr<Value> array(new (std::nothrow) Value(kTypeArray));
    if (!array) return nullptr;
    try {
      array->elements_.reserve(count);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
      Value* e = Unpack(&in, depth + 1);
      if (e == nullptr) return nullptr;
      array->elements_.emplace_back(e);  // room reserved above
    }
    if (in.left() != 0) return nullptr;
    return array.release();
  }

  uint32_t type_;
  std::vector<uint8_t> payload_;
  std::vector<Owned> elements_;
  WordReader reader_;
};

class ArgList final : public IArgList {
 public:
  ~ArgList() override { Clear(); }
  size_t count() const override { return values_.size(); }
  IValue* get(size_t i) override { return i < values_.size() ? values_[i].get() : nullptr; }
  void add(IValue* value) override {
    if (value == nullptr) return;
    Value* v = dynamic_cast<Value*>(value);
    if (v == nullptr) {
      value->release();
      return;
    }
    try {
      values_.emplace_back(v);
    } catch (const std::bad_alloc&) {
      // emplace_back did not take it: give it back here.
      v->release();
    }
  }

  void Clear() { values_.clear(); }
  size_t PackedSize() const {
    size_t n = 4;
    for (const Owned& v : values_) n += v->PackedSize();
    return n;
  }
  void Pack(std::vector<uint8_t>* out) const {
    PutWord(out, static_cast<uint32_t>(values_.size()));
    for (const Owned& v : values_) v->Pack(out);
  }
  // Count and values from `in`; false (list empty) when they do not unpack.
  bool Unpack(Reader* in) {
    Clear();
    uint32_t count = 0;
    if (!in->Word(&count)) return false;
    if (count > in->left() / kValueHeader) return false;
    try {
      values_.reserve(count);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      Value* v = Value::Unpack(in, 0);
      if (v == nullptr) {
        Clear();
        return false;
      }
      values_.emplace_back(v);  // room reserved above
    }
    return true;
  }

 private:
  using Owned = ScopedRef<Value>;
  std::vector<Owned> values_;
};

// Serialises `bytes` of `size` into `room` bytes at `dst`.
size_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* dst, size_t room) {
  if (dst == nullptr || room < bytes.size() || bytes.empty()) return 0;
  std::memcpy(dst, bytes.data(), bytes.size());
  return bytes.size();
}

class Call final : public ICall {
 public:
  size_t serialize(uint8_t* dst, size_t room) override {
    if (dst == nullptr || room < packed_size()) return 0;
    try {
      std::vector<uint8_t> out;
      out.reserve(packed_size());
      PutWord(&out, kCallMagic);
      PutWord(&out, static_cast<uint32_t>(method_.size()));
      out.insert(out.end(), method_.begin(), method_.end());
      args_.Pack(&out);
      return CopyOut(out, dst, room);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  int unpack(const uint8_t* src, size_t length) override {
    method_.clear();
    args_.Clear();
    if (src == nullptr) return 0;
    Reader in(src, length);
    uint32_t magic = 0, name_length = 0;
    const uint8_t* name = nullptr;
    if (!in.Word(&magic) || magic != kCallMagic || !in.Word(&name_length) ||
        !in.Bytes(name_length, &name))
      return 0;
    // A zero byte would let "send_web_log\0x" pass as "send_web_log".
    if (std::memchr(name, 0, name_length) != nullptr) return 0;
    try {
      method_.assign(reinterpret_cast<const char*>(name), name_length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    if (!args_.Unpack(&in) || in.left() != 0) {
      method_.clear();
      args_.Clear();
      return 0;
    }
    return 1;
  }
  size_t packed_size() const override { return 8 + method_.size() + args_.PackedSize(); }
  void release() override { delete this; }
  const char* method_name() const override { return method_.c_str(); }
  IArgList* args() override { return &args_; }

  bool SetMethod(const char* method) {
    try {
      method_ = method != nullptr ? method : "";
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  ~Call() override = default;
  std::string method_;
  ArgList args_;
};

class Reply final : public IReply {
 public:
  explicit Reply(ResultCode result) : result_(result) {}
  size_t serialize(uint8_t* dst, size_t room) override {
    if (dst == nullptr || room < packed_size()) return 0;
    try {
      std::vector<uint8_t> out;
      out.reserve(packed_size());
      PutWord(&out, kReplyMagic);
      PutWord(&out, result_);
      values_.Pack(&out);
      return CopyOut(out, dst, room);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  int unpack(const uint8_t* src, size_t length) override {
    result_ = 0;
    values_.Clear();
    if (src == nullptr) return 0;
    Reader in(src, length);
    uint32_t magic = 0, result = 0;
    if (!in.Word(&magic) || magic != kReplyMagic || !in.Word(&result)) return 0;
    if (!values_.Unpack(&in) || in.left() != 0) {
      values_.Clear();
      return 0;
    }
    result_ = result;
    return 1;
  }
  size_t packed_size() const override { return 8 + values_.PackedSize(); }
  void release() override { delete this; }
  ResultCode result_code() const override { return result_; }
  IArgList* return_value() override { return &values_; }

 private:
  ~Reply() override = default;
  ResultCode result_;
  ArgList values_;
};

class CallPackerFactory final : public ICallPackerFactory {
 public:
  ICall* create_call(const char* method) override {
    Call* call = new (std::nothrow) Call();
    if (call != nullptr && !call->SetMethod(method)) {
      call->release();
      return nullptr;
    }
    return call;
  }
  IReply* create_reply(void* /*context_or_reply_buffer*/, ResultCode result) override {
    // The buffer of an incoming reply is handed to unpack by the caller; the
    // object starts empty either way.
    return new (std::nothrow) Reply(result);
  }
  IValue* pack_value(uint32_t type_code, const void* data, size_t size, int flags) override {
    if (flags != 0) return nullptr;
    switch (type_code) {
      case kTypeWord:
        if (size != 4 || data == nullptr) return nullptr;
        break;
      case kTypeText:
        if (size != 0 && data == nullptr) return nullptr;
        break;
      case kTypeRecord:
        if (size % 4 != 0 || (size != 0 && data == nullptr)) return nullptr;
        break;
      case kTypeArray:
        return new (std::nothrow) Value(kTypeArray);
      default:
        return nullptr;
    }
    // A packed length is 32 bits wide.
    if (size > 0xFFFFFFF0u) return nullptr;
    Value* v = new (std::nothrow) Value(type_code);
    if (v != nullptr && !v->SetPayload(data, size)) {
      v->release();
      return nullptr;
    }
    return v;
  }
};

}  // namespace

ICallPackerFactory* NewCallPackerFactory() { return new (std::nothrow) CallPackerFactory(); }

}  // namespace fwbase
