// Result code helpers, FormatLogText and ReportToRunLog: the closed mask
// formats nothing, long texts are cut at 1023 characters, a location that
// cannot be made is passed on as null, and the location names the caller's
// build date and time.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "frame/result_code.h"
#include "tests/support/fake_framework.h"

namespace {

using testing_support::RecordingRunLog;

// Success is the top bit and nothing else, so zero counts as a failure, and 0x7FFFFFFF, with every
// other bit set, fails as well. MakeOk and MakeErr touch only that bit: 0x040C000C becomes
// 0x840C000C and back.
TEST(ResultCode, TheSuccessFlagAloneDecides) {
  struct Case {
    ResultCode r;
    bool ok;
  };
  const Case cases[] = {{0x840C000Cu, true}, {0x040C000Cu, false}, {0, false},
                        {0x80000000u, true}, {0x98280000u, true},  {0x7FFFFFFFu, false},
                        {0xFFFFFFFFu, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsOk(c.r), c.ok) << std::hex << c.r;
    EXPECT_EQ(IsFailed(c.r), !c.ok) << std::hex << c.r;
  }
  EXPECT_EQ(MakeOk(0x040C000Cu), 0x840C000Cu);
  EXPECT_EQ(MakeErr(0x840C000Cu), 0x040C000Cu);
  // MakeErr gives 0x18280000 here and MakeOk restores 0x98280000, so the lower 31 bits must
  // survive both calls.
  EXPECT_EQ(MakeOk(MakeErr(0x98280000u)), 0x98280000u);
}

TEST(FormatLogText, CutsAt1023AndKeepsShortTextsWhole) {
  struct Case {
    size_t expansion;
    size_t expected;
  };
  // The edge lies between 1023 and 1024: the first is kept whole, the second loses exactly one
  // character.
  const Case cases[] = {{0, 0}, {10, 10}, {1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  for (const Case& c : cases) {
    std::string arg(c.expansion, 'x');
    // The caller owns the text and frees it with delete[], so an allocator put in place of the
    // default must hand out new char[] blocks, as CountingAllocator does.
    std::unique_ptr<char[]> text(FormatLogText("%s", arg.c_str()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), arg.substr(0, c.expected)) << c.expansion;
  }
}

// Counts the blocks asked for; fails the one numbered `fail_at` (1-based).
int g_allocations = 0;
int g_fail_at = 0;
// The counter goes up before the comparison, so the first block is number 1 and a g_fail_at of 0
// fails none.
char* CountingAllocator(size_t size) {
  ++g_allocations;
  if (g_allocations == g_fail_at) return nullptr;
  return new char[size];
}

class ReportTest : public ::testing::Test {
 protected:
  // The allocator and the mask are process-wide, so the constructor sets both to a known state and
  // the destructor restores them; otherwise one test's closed mask would silence the next.
  ReportTest() {
    g_allocations = 0;
    g_fail_at = 0;
    previous_ = SetLogTextAllocatorForTesting(CountingAllocator);
    fwbase::IRunLog::ms_type_sign = 0xFFFFFFFFu;
  }
  ~ReportTest() override {
    SetLogTextAllocatorForTesting(previous_);
    fwbase::IRunLog::ms_type_sign = 0xFFFFFFFFu;
  }
  RecordingRunLog run_log_;
  LogTextAllocator previous_;
};

TEST_F(ReportTest, WritesMessageAndTheCallersLocation) {
  int object = 0;
  ReportToRunLog(kRunLogError, &object, "rpc::X::f", "filter_log", 86, "name[%s], rt[0x%x]",
                 "obj.m.log.out", 0x10001u);
  auto lines = run_log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 8u);
  EXPECT_EQ(lines[0].message, "name[obj.m.log.out], rt[0x10001]");
  char expected[256];
  // __DATE__ and __TIME__ expand in this source file, so the comparison holds only if the reported
  // location carries the values compiled in here.
  std::snprintf(expected, sizeof expected, "this(0x%" PRIxPTR ") rpc::X::f filter_log(86) CT:%s %s",
                reinterpret_cast<uintptr_t>(&object), __DATE__, __TIME__);
  EXPECT_EQ(lines[0].location, expected);
  // One block for the message and one for the location.
  EXPECT_EQ(g_allocations, 2);
}

TEST_F(ReportTest, NullObjectAndAFunctionCalledByAddress) {
  // Calling through a pointer with the full variadic signature needs a real function with an
  // address, which a macro could not give.
  void (*report)(uint32_t, const void*, const char*, const char*, int, const char*, ...) =
      &ReportToRunLog;
  report(kRunLogError, nullptr, "f", "s", 1, "plain");
  auto lines = run_log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "plain");
  // rfind with position 0 is a prefix test; it leaves the date and time unchecked and shows that a
  // null object prints as 0x0.
  EXPECT_EQ(lines[0].location.rfind("this(0x0) f s(1) CT:", 0), 0u) << lines[0].location;
}

TEST_F(ReportTest, MaskAndAllocationCases) {
  struct Case {
    const char* what;
    uint32_t mask;
    int fail_at;
    size_t lines;
    bool has_location;
    int allocations;
  };
  // ~8u clears just the bit of level 8, and then not even one block is asked for. Failing block 1
  // loses the whole record and the location is not attempted; failing block 2 still writes the
  // message.
  const Case cases[] = {
      {"level 8 closed", ~8u, 0, 0, false, 0},
      {"only level 8 open", 8u, 0, 1, true, 2},
      {"message cannot be allocated", 0xFFFFFFFFu, 1, 0, false, 1},
      {"location cannot be allocated", 0xFFFFFFFFu, 2, 1, false, 2},
  };
  for (const Case& c : cases) {
    RecordingRunLog log;
    // Restarting the count in each round makes fail_at refer to this case's own blocks.
    g_allocations = 0;
    g_fail_at = c.fail_at;
    fwbase::IRunLog::ms_type_sign = c.mask;
    ReportToRunLog(kRunLogError, this, "f", "s", 7, "%s %d", "text", 5);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.lines) << c.what;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].message, "text 5") << c.what;
      EXPECT_EQ(lines[0].has_location, c.has_location) << c.what;
    }
    EXPECT_EQ(g_allocations, c.allocations) << c.what;
  }
}

TEST_F(ReportTest, LongMessageIsCutNotRefused) {
  std::string arg(5000, 'y');
  ReportToRunLog(kRunLogError, nullptr, "f", "s", 1, "%s", arg.c_str());
  auto lines = run_log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, std::string(1023, 'y'));
  EXPECT_TRUE(lines[0].has_location);
}

class ThrowingWriter : public fwbase::IRunLogWriter {
 public:
  void write(uint32_t, const char*, const char*) override { throw std::runtime_error("full"); }
};

TEST_F(ReportTest, AFailingWriterDoesNotFailTheCaller) {
  ThrowingWriter writer;
  fwbase::IFWBase::instance().set_run_log(&writer);
  EXPECT_NO_THROW(ReportToRunLog(kRunLogError, nullptr, "f", "s", 1, "x"));
  // The writer is a local that dies before the fixture does, so the run log must stop pointing at
  // it here.
  fwbase::IFWBase::instance().set_run_log(&run_log_);
}

}  // namespace
