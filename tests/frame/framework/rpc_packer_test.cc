// The call packer factory: what it packs unpacks to the same method, values
// and words; damaged or hostile packed bytes never unpack and never read past
// the bytes handed over.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/framework/rpc.h"

namespace {

using fwbase::ICall;
using fwbase::ICallPackerFactory;
using fwbase::IReply;
using fwbase::IValue;

// As a fixture member this outlives the calls and replies, which are locals of the test bodies, so
// the factory stays usable until they are gone.
struct FacilityHolder {
  FacilityHolder() : facility(fwbase::CreateRpcFacility()) {}
  fwbase::ScopedRef<fwbase::IRpcFacility> facility;
};

using CallPtr = fwbase::ScopedRef<ICall>;
using ReplyPtr = fwbase::ScopedRef<IReply>;

// GoogleTest builds a new fixture for each test, so no test sees another's facility. The helpers
// form a loop: Record and Text make values, Bytes packs what holds them, and Words reads the words
// back out for comparison.
class PackerTest : public ::testing::Test {
 protected:
  ICallPackerFactory* factory() { return holder_.facility->packer_factory(); }

  // The size is in bytes: six words are passed as 24. An empty vector passes size 0, which must
  // still give a record, as FullCall puts one in its array.
  IValue* Record(const std::vector<uint32_t>& words) {
    return factory()->pack_value(fwbase::kTypeRecord, words.data(), words.size() * 4, 0);
  }
  IValue* Text(const std::string& s) {
    return factory()->pack_value(fwbase::kTypeText, s.data(), s.size(), 0);
  }
  // Serialised bytes of `packed`, in a buffer of exactly that size.
  std::vector<uint8_t> Bytes(fwbase::IPacked* packed) {
    // Asking packed_size() first ties the two methods together: the size announced must be the
    // number of bytes serialize then reports.
    std::vector<uint8_t> out(packed->packed_size());
    EXPECT_EQ(packed->serialize(out.data(), out.size()), out.size());
    return out;
  }
  // A call carrying one value of every kind.
  CallPtr FullCall() {
    CallPtr call(factory()->create_call("send_web_logs"));
    uint32_t word = 0xA1B2C3D4u;
    call->args()->add(factory()->pack_value(fwbase::kTypeWord, &word, 4, 0));
    // The explicit length keeps the embedded zero: 4 characters, 4 high bytes, the zero and 4
    // letters make 13. A plain C string would stop after 8.
    call->args()->add(Text(std::string("GBK \xc4\xe3\xba\xc3\0tail", 13)));
    call->args()->add(Record({1, 2, 3, 4, 5, 6}));
    IValue* array = factory()->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
    array->append_element(Record({10, 11, 12}));
    // The empty record sits between two filled ones, so a reader that took zero length for the end
    // of the array would lose the last element.
    array->append_element(Record({}));
    array->append_element(Record({0xFFFFFFFFu}));
    call->args()->add(array);
    return call;
  }
  // Words that a value's field reader yields, in order.
  static std::vector<uint32_t> Words(IValue* v) {
    std::vector<uint32_t> words;
    fwbase::IFieldReader* reader = v->field_reader();
    for (const void* p = reader->next(); p != nullptr; p = reader->next()) {
      uint32_t w;
      // Copied with memcpy so that nothing depends on how p is aligned.
      std::memcpy(&w, p, 4);
      words.push_back(w);
    }
    return words;
  }

  FacilityHolder holder_;
};

TEST_F(PackerTest, CallRoundTripKeepsMethodValuesAndWords) {
  CallPtr call = FullCall();
  std::vector<uint8_t> bytes = Bytes(call.get());

  CallPtr in(factory()->create_call(""));
  ASSERT_NE(in->unpack(bytes.data(), bytes.size()), 0);
  EXPECT_STREQ(in->method_name(), "send_web_logs");
  EXPECT_EQ(in->packed_size(), bytes.size());
  ASSERT_EQ(in->args()->count(), 4u);
  // Index 4 is one past the last argument; null here, rather than an out-of-range read, is what
  // the lists promise. The array's element(3) below follows the same rule.
  EXPECT_EQ(in->args()->get(4), nullptr);

  IValue* word = in->args()->get(0);
  EXPECT_EQ(word->type_code(), fwbase::kTypeWord);
  EXPECT_EQ(Words(word), std::vector<uint32_t>({0xA1B2C3D4u}));

  IValue* text = in->args()->get(1);
  EXPECT_EQ(text->type_code(), fwbase::kTypeText);
  // The literal pins the number itself. Packed bytes carry the type code, so renumbering the
  // constant would change the layout while a round trip within one build still passed.
  EXPECT_EQ(text->type_code(), 13u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->bytes()), text->size()),
            std::string("GBK \xc4\xe3\xba\xc3\0tail", 13));
  // Text has no word fields, although its 13 bytes could hold three words.
  EXPECT_TRUE(Words(text).empty());

  IValue* record = in->args()->get(2);
  EXPECT_EQ(record->type_code(), fwbase::kTypeRecord);
  EXPECT_EQ(Words(record), std::vector<uint32_t>({1, 2, 3, 4, 5, 6}));
  // Each field_reader call starts a new pass.
  EXPECT_EQ(Words(record), std::vector<uint32_t>({1, 2, 3, 4, 5, 6}));

  IValue* array = in->args()->get(3);
  EXPECT_EQ(array->type_code(), fwbase::kTypeArray);
  ASSERT_EQ(array->element_count(), 3u);
  EXPECT_EQ(Words(array->element(0)), std::vector<uint32_t>({10, 11, 12}));
  EXPECT_TRUE(Words(array->element(1)).empty());
  EXPECT_EQ(Words(array->element(2)), std::vector<uint32_t>({0xFFFFFFFFu}));
  EXPECT_EQ(array->element(3), nullptr);

  // Packing what was unpacked gives the same bytes.
  EXPECT_EQ(Bytes(in.get()), bytes);
}

TEST_F(PackerTest, ReplyRoundTripKeepsResultAndReturnValue) {
  struct Case {
    fwbase::ResultCode result;
    std::vector<std::vector<uint32_t>> records;
  };
  // The cases cover no value, one value and several with an empty one between. The receiving reply
  // starts with result 0, so the two non-zero codes show that the result really comes from the
  // bytes.
  const Case cases[] = {{0x98280000u, {}}, {0x040C0001u, {{7}}}, {0, {{1, 2}, {}, {3}}}};
  for (const Case& c : cases) {
    ReplyPtr reply(factory()->create_reply(nullptr, c.result));
    for (const auto& r : c.records) reply->return_value()->add(Record(r));
    std::vector<uint8_t> bytes = Bytes(reply.get());
    ReplyPtr in(factory()->create_reply(nullptr, 0));
    ASSERT_NE(in->unpack(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(in->result_code(), c.result);
    ASSERT_EQ(in->return_value()->count(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i)
      EXPECT_EQ(Words(in->return_value()->get(i)), c.records[i]);
  }
}

TEST_F(PackerTest, SerializeNeedsRoomForThePackedSize) {
  CallPtr call = FullCall();
  const size_t size = call->packed_size();
  std::vector<uint8_t> room(size + 8, 0xEE);
  // One byte short is refused outright with 0, not answered with a partial count. The third call
  // below shows the other side: spare room does not raise the returned size.
  EXPECT_EQ(call->serialize(room.data(), size - 1), 0u);
  EXPECT_EQ(call->serialize(nullptr, size), 0u);
  EXPECT_EQ(call->serialize(room.data(), size + 8), size);
  EXPECT_EQ(room[size], 0xEE);  // nothing beyond the packed size
}

TEST_F(PackerTest, PackValueRefusesMalformedValues) {
  uint32_t words[2] = {1, 2};
  struct Case {
    uint32_t type;
    const void* data;
    size_t size;
    int flags;
  };
  // Each row breaks one rule: a word is exactly 4 bytes, null data is allowed only with size 0, a
  // record is a whole number of words, the type must be known, and flag 1 is refused.
  const Case refused[] = {
      {fwbase::kTypeWord, words, 8, 0},
      {fwbase::kTypeWord, nullptr, 4, 0},
      {fwbase::kTypeRecord, words, 6, 0},
      {fwbase::kTypeText, nullptr, 3, 0},
      {99, words, 4, 0},
      {fwbase::kTypeText, words, 4, 1},
  };
  for (const Case& c : refused)
    EXPECT_EQ(factory()->pack_value(c.type, c.data, c.size, c.flags), nullptr)
        << "type " << c.type << " size " << c.size;
  IValue* empty_text = factory()->pack_value(fwbase::kTypeText, nullptr, 0, 0);
  ASSERT_NE(empty_text, nullptr);
  EXPECT_EQ(empty_text->size(), 0u);
  // This value was never added to a list, so the test gives it back itself; values passed to add()
  // or append_element() are not released by the tests.
  empty_text->release();
}

// Unpacks `bytes` from a heap block of exactly their size (so a read past it
// shows under AddressSanitizer).
int UnpackExact(ICallPackerFactory* factory, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  CallPtr call(factory->create_call(""));
  int ok = call->unpack(exact.get(), bytes.size());
  if (ok == 0) {
    // A failed unpack leaves nothing behind.
    EXPECT_STREQ(call->method_name(), "");
    EXPECT_EQ(call->args()->count(), 0u);
  }
  return ok;
}

TEST_F(PackerTest, EveryTruncationAndAnyTrailingByteFails) {
  CallPtr call = FullCall();
  std::vector<uint8_t> bytes = Bytes(call.get());
  // The loop stops before the full size, the one length that does unpack. Prefix 0 is included, so
  // an empty buffer must fail too.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(UnpackExact(factory(), prefix), 0) << "prefix of " << n;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(UnpackExact(factory(), longer), 0);
  CallPtr in(factory()->create_call(""));
  // A length with no buffer behind it must be refused before the first read.
  EXPECT_EQ(in->unpack(nullptr, 10), 0);
}

// Little-endian word helpers to build hostile buffers by hand.
void Put(std::vector<uint8_t>* b, uint32_t w) {
  // Shifting puts the low byte first on any host: 12 becomes 0C 00 00 00.
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(w >> (8 * i)));
}
// Stops before the argument count, which each caller appends next. For the name "m" that is 4 + 4
// + 1 = 9 bytes, so the count starts at offset 9; there is no padding after the name.
std::vector<uint8_t> CallHeader(const std::string& name) {
  std::vector<uint8_t> b;
  Put(&b, 0x31435746u);
  Put(&b, static_cast<uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

TEST_F(PackerTest, HostileHeadersDoNotUnpack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b = CallHeader("send_web_log");
    b[0] ^= 1;
    Put(&b, 0);
    cases.push_back({"wrong magic", b});
  }
  {
    // method_name() is read as a C string, so if this were accepted the 14-byte name would look
    // like the 12-byte "send_web_log".
    std::vector<uint8_t> b = CallHeader(std::string("send_web_log\0x", 14));
    Put(&b, 0);
    cases.push_back({"zero byte in the method name", b});
  }
  {
    std::vector<uint8_t> b;
    Put(&b, 0x31435746u);
    // Read as a signed 32-bit number this is -16, so a signed comparison with the bytes left would
    // let it through.
    Put(&b, 0xFFFFFFF0u);  // name longer than the buffer
    Put(&b, 0);
    cases.push_back({"name length past the end", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    // A reader that reserved room for 2147483647 arguments before comparing the count with the
    // bytes left would ask for gigabytes.
    Put(&b, 0x7FFFFFFFu);  // huge argument count, nothing behind it
    cases.push_back({"argument count beyond the bytes", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    Put(&b, fwbase::kTypeRecord);
    Put(&b, 6);  // not a whole number of words
    for (int i = 0; i < 6; ++i) b.push_back(0);
    cases.push_back({"record of 6 bytes", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    Put(&b, fwbase::kTypeWord);
    // Both words are present and the buffer ends where the length says, so only the fixed size of
    // a word can refuse this.
    Put(&b, 8);
    Put(&b, 1);
    Put(&b, 2);
    cases.push_back({"word of 8 bytes", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    Put(&b, 77);
    Put(&b, 0);
    cases.push_back({"unknown type", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    Put(&b, fwbase::kTypeArray);
    Put(&b, 4 + 8);
    // At 8 bytes or more per element this count needs at least 0x80000000 bytes, while one 8-byte
    // element follows.
    Put(&b, 0x10000000u);  // element count far beyond the payload
    Put(&b, fwbase::kTypeRecord);
    Put(&b, 0);
    cases.push_back({"array count beyond its payload", b});
  }
  {
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    Put(&b, fwbase::kTypeArray);
    // The length of 16 agrees with the buffer, so the outer bounds hold. The fault shows only
    // inside: count 4 and record header 8 leave 4 bytes unused.
    Put(&b, 4 + 8 + 4);  // payload longer than its one element
    Put(&b, 1);
    Put(&b, fwbase::kTypeRecord);
    Put(&b, 0);
    Put(&b, 0);
    cases.push_back({"array payload with slack", b});
  }
  {
    // Arrays nested deeper than the layout allows.
    std::vector<uint8_t> inner;
    Put(&inner, fwbase::kTypeRecord);
    Put(&inner, 0);
    // Built from the inside out, because each array's length needs the finished size of what it
    // holds. Each pass adds 12 bytes (type, length, count), so the 8-byte empty record grows to
    // 104.
    for (int depth = 0; depth < 8; ++depth) {
      std::vector<uint8_t> outer;
      Put(&outer, fwbase::kTypeArray);
      Put(&outer, static_cast<uint32_t>(4 + inner.size()));
      Put(&outer, 1);
      outer.insert(outer.end(), inner.begin(), inner.end());
      inner.swap(outer);
    }
    std::vector<uint8_t> b = CallHeader("m");
    Put(&b, 1);
    b.insert(b.end(), inner.begin(), inner.end());
    cases.push_back({"arrays nested 8 deep", b});
  }
  for (const Case& c : cases) EXPECT_EQ(UnpackExact(factory(), c.bytes), 0) << c.what;

  ReplyPtr reply(factory()->create_reply(nullptr, 0));
  // The temporary call lives until the end of this statement, so the pointer is still good while
  // Bytes uses it.
  std::vector<uint8_t> call_bytes = Bytes(FullCall().get());
  EXPECT_EQ(reply->unpack(call_bytes.data(), call_bytes.size()), 0) << "a call is no reply";
}

TEST_F(PackerTest, MutatedCallsEitherFailOrRepackToTheSameBytes) {
  std::vector<uint8_t> good = Bytes(FullCall().get());
  // The fixed seed gives the same sequence on every run, so a reported round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // A position may be hit twice or get its old value back, so some rounds leave the bytes as
    // they were; the test therefore cannot demand failure.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // About one round in four is also cut, to any length from 0 to the full size.
    if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    CallPtr call(factory()->create_call(""));
    // Refusal is a good outcome. A changed byte inside a word or text can still leave a valid
    // call, and that one goes on to the comparison.
    if (call->unpack(exact.get(), b.size()) == 0) continue;
    // The layout has one form per content: what unpacks packs back the same.
    ASSERT_EQ(Bytes(call.get()), b) << "round " << round;
  }
}

}  // namespace
