// The interface realisation in process: start and stop with the framework
// objects present or missing, the package number, dispatch of good and bad
// requests, and the reply-size boundary. Each realisation drains queues of
// its own names.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_log/filter_log_s.h"
#include "frame/framework/objects.h"
#include "tests/support/fake_framework.h"
#include "tests/support/frame_test_env.h"

namespace {

using frame_test::Counting;
using frame_test::MakeCall;
using frame_test::Record;
using frame_test::RequestFor;
using frame_test::TestRpcFacility;
using rpc::CIfaceRealize_IApplicationFilterLog;
using testing_support::FakeFramework;
using testing_support::RecordingRunLog;

// 获得全局消息池对象失败,对象名[obj.m.log.out], rt[0x10001]
const char kLine86[] =
    "\xbb\xf1\xb5\xc3\xc8\xab\xbe\xd6\xcf\xfb\xcf\xa2\xb3\xd8\xb6\xd4\xcf\xf3\xca\xa7\xb0\xdc,"
    "\xb6\xd4\xcf\xf3\xc3\xfb[obj.m.log.out], rt[0x10001]";
// 从全局环境中取得发送报警窗口对象失败
const char kLine93[] =
    "\xb4\xd3\xc8\xab\xbe\xd6\xbb\xb7\xbe\xb3\xd6\xd0\xc8\xa1\xb5\xc3\xb7\xa2\xcb\xcd\xb1\xa8"
    "\xbe\xaf\xb4\xb0\xbf\xda\xb6\xd4\xcf\xf3\xca\xa7\xb0\xdc";
// 从全局环境中取得Halvex全局配置文件设置对象失败
const char kLine100[] =
    "\xb4\xd3\xc8\xab\xbe\xd6\xbb\xb7\xbe\xb3\xd6\xd0\xc8\xa1\xb5\xc3"
    "Halvex"
    "\xc8\xab\xbe\xd6\xc5\xe4\xd6\xc3\xce\xc4\xbc\xfe\xc9\xe8\xd6\xc3\xb6\xd4\xcf\xf3\xca\xa7"
    "\xb0\xdc";
// 请求包数据超长:
const char kTooLongPrefix[] = "\xc7\xeb\xc7\xf3\xb0\xfc\xca\xfd\xbe\xdd\xb3\xac\xb3\xa4:";

std::string Hex(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

class RealisationTest : public ::testing::Test {
 protected:
  explicit RealisationTest(const std::vector<std::string>& without = {})
      : fakes_(without),
        realisation_(std::make_unique<CIfaceRealize_IApplicationFilterLog>(queues_.queues())) {
    frame_test::WorkDir();
    fwbase::IRunLog::ms_type_sign = 0xFFFFFFFFu;
    if (std::find(without.begin(), without.end(), fwbase::kObjRpc) == without.end()) {
      fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, &rpc_);
      rpc_registered_ = true;
    }
  }
  ~RealisationTest() override {
    realisation_->fini();
    realisation_.reset();
    if (rpc_registered_) fwbase::IFWBase::instance().registry().unregister_object(fwbase::kObjRpc);
    fwbase::IRunLog::ms_type_sign = 0xFFFFFFFFu;
    fwbase::IFWBase::instance().fail_next_allocations_for_testing(0);
  }

  rpc::IApplicationFilterLog& service() { return realisation_->service(); }
  // Receiver threads running: web, login, collection.
  std::vector<size_t> Threads() {
    return {service().web_receiver_for_testing().thr_count(),
            service().login_receiver().thr_count(), service().collection_receiver().thr_count()};
  }
  fwbase::ICallPackerFactory* factory() { return rpc_.real(); }

  // Dispatches a call of `method` with `args`; the reply (or null) in *reply.
  fwbase::ResultCode Dispatch(const char* method, const std::vector<fwbase::IValue*>& args,
                              fwbase::IMessageBuffer** reply, uint8_t extra = 0) {
    fwbase::ICall* call = MakeCall(factory(), method, args);
    fwbase::IMessageBuffer* request = RequestFor(call, extra);
    call->release();
    fwbase::ResultCode rc = realisation_->dispatch(request, reply, nullptr);
    request->release();
    return rc;
  }
  // The result code that a reply buffer carries, or 0 when it does not unpack.
  fwbase::ResultCode ReplyResult(fwbase::IMessageBuffer* buffer) {
    fwbase::IReply* reply = factory()->create_reply(buffer, 0);
    fwbase::ResultCode rc =
        reply->unpack(buffer->data(), buffer->length()) != 0 ? reply->result_code() : 0;
    reply->release();
    return rc;
  }

  frame_test::ScopedQueues queues_;
  RecordingRunLog run_log_;
  FakeFramework fakes_;
  TestRpcFacility rpc_;
  bool rpc_registered_ = false;
  std::unique_ptr<CIfaceRealize_IApplicationFilterLog> realisation_;
};

TEST_F(RealisationTest, StartFillsTablesRunsReceiversAndStopGivesEverythingBack) {
  const fwbase::ResultCode rc = realisation_->init(nullptr);
  EXPECT_TRUE(IsOk(rc)) << std::hex << rc;
  EXPECT_TRUE(run_log_.lines().empty());

  const rpc::InterfaceDescription& d = realisation_->description();
  EXPECT_EQ(d.name, "IApplicationFilterLog");
  EXPECT_EQ(d.id, "ae68049a-8fd8-4aed-af13-71ce76192910");
  // 应用过滤插件日志接口
  EXPECT_EQ(d.display,
            "\xd3\xa6\xd3\xc3\xb9\xfd\xc2\xcb\xb2\xe5\xbc\xfe\xc8\xd5\xd6\xbe\xbd\xd3\xbf\xda");
  EXPECT_EQ(d.reserved, "");

  rpc::MethodList list;
  EXPECT_EQ(realisation_->method_list(list), 0x840C0000u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name, "send_login_log");
  EXPECT_EQ(list[0]->description,
            "\xb7\xa2\xcb\xcd\xb5\xc7\xc2\xbc\xc8\xd5\xd6\xbe");  // 发送登录日志
  EXPECT_EQ(list[1]->name, "send_web_log");
  EXPECT_EQ(list[1]->description,
            "\xb7\xa2\xcb\xcd"
            "WEB"
            "\xc0\xb9\xbd\xd8\xc8\xd5\xd6\xbe");  // 发送WEB拦截日志
  EXPECT_EQ(list[2]->name, "send_web_logs");
  EXPECT_EQ(list[2]->description, list[1]->description);

  EXPECT_EQ(Threads(), std::vector<size_t>({1, 1, 1}));
  EXPECT_EQ(service().LogOut(), &fakes_.log_out);
  EXPECT_EQ(service().WarningWindow(), &fakes_.warning);
  EXPECT_EQ(service().GlobalConfig(), &fakes_.config);
  // The registry's own reference plus the module's.
  EXPECT_EQ(fakes_.log_out.outstanding(), 2);
  EXPECT_EQ(rpc_.outstanding(), 2);

  realisation_->fini();
  EXPECT_EQ(Threads(), std::vector<size_t>({0, 0, 0}));
  EXPECT_EQ(fakes_.log_out.outstanding(), 1);
  EXPECT_EQ(fakes_.warning.outstanding(), 1);
  EXPECT_EQ(fakes_.config.outstanding(), 1);
  EXPECT_EQ(rpc_.outstanding(), 1);
  EXPECT_EQ(service().LogOut(), nullptr);
  EXPECT_EQ(service().GlobalConfig(), nullptr);
  rpc::MethodList after;
  EXPECT_EQ(realisation_->method_list(after), 0x840C0000u);
  EXPECT_EQ(after.size(), 0u);
  EXPECT_EQ(realisation_->description().name, "IApplicationFilterLog");
  // After fini there is no RPC facility: dispatch does not reach a stub.
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(Dispatch("send_login_log", {Record(factory(), Counting(6))}, &reply), 0x040C0008u);
  EXPECT_EQ(reply, nullptr);
  realisation_->fini();  // twice is harmless
  EXPECT_EQ(rpc_.outstanding(), 1);
}

// One row per missing framework object at start.
struct MissingCase {
  const char* missing;
  const char* line_text;  // null: no run-log line
  int line;
  std::vector<size_t> threads;
  bool warning_looked_up, config_looked_up;
  bool holds_rpc;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.missing; }

class LookupFailureTest : public RealisationTest,
                          public ::testing::WithParamInterface<MissingCase> {
 protected:
  LookupFailureTest() : RealisationTest({GetParam().missing}) {}
};

TEST_P(LookupFailureTest, ReportsSkipsAndStartsAsTheTableSays) {
  const MissingCase& c = GetParam();
  const fwbase::ResultCode rc = realisation_->init(nullptr);
  EXPECT_EQ(rc, fwbase::kFwNotFound);
  EXPECT_FALSE(IsOk(rc));

  std::vector<testing_support::RunLogLine> lines = run_log_.lines();
  if (c.line_text == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 8u);
    EXPECT_EQ(lines[0].message, c.line_text);
    EXPECT_EQ(lines[0].location.rfind("this(0x" + Hex(&service()) +
                                          ") rpc::IApplicationFilterLog::init filter_log(" +
                                          std::to_string(c.line) + ") CT:",
                                      0),
              0u)
        << lines[0].location;
  }
  EXPECT_EQ(Threads(), c.threads);
  if (std::string(c.missing) != fwbase::kObjWarningWindow) {
    EXPECT_EQ(fakes_.warning.outstanding(), c.warning_looked_up ? 2 : 1);
  }
  if (std::string(c.missing) != fwbase::kObjGlobalConfig) {
    EXPECT_EQ(fakes_.config.outstanding(), c.config_looked_up ? 2 : 1);
  }
  EXPECT_EQ(rpc_.outstanding(), rpc_registered_ ? (c.holds_rpc ? 2 : 1) : 0);
  // The tables are filled whatever failed.
  rpc::MethodList list;
  realisation_->method_list(list);
  EXPECT_EQ(list.size(), 3u);

  realisation_->fini();
  EXPECT_EQ(Threads(), std::vector<size_t>({0, 0, 0}));
  EXPECT_EQ(fakes_.warning.outstanding(),
            std::string(c.missing) == fwbase::kObjWarningWindow ? 0 : 1);
  EXPECT_EQ(fakes_.config.outstanding(),
            std::string(c.missing) == fwbase::kObjGlobalConfig ? 0 : 1);
  realisation_->fini();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LookupFailureTest,
    ::testing::Values(
        MissingCase{fwbase::kObjLogOut, kLine86, 86, {1, 1, 1}, false, false, false},
        MissingCase{fwbase::kObjWarningWindow, kLine93, 93, {1, 1, 1}, true, false, false},
        MissingCase{fwbase::kObjGlobalConfig, kLine100, 100, {0, 0, 0}, true, true, false},
        MissingCase{fwbase::kObjRpc, nullptr, 0, {0, 0, 0}, false, false, false}),
    [](const ::testing::TestParamInfo<MissingCase>& info) {
      std::string name = info.param.missing;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

class LogOutMissingTest : public RealisationTest {
 protected:
  LogOutMissingTest() : RealisationTest({fwbase::kObjLogOut}) {}
};

TEST_F(LogOutMissingTest, ClosedLevelMaskReportsNothingAtStart) {
  fwbase::IRunLog::ms_type_sign = ~8u;
  EXPECT_EQ(realisation_->init(nullptr), fwbase::kFwNotFound);
  EXPECT_TRUE(run_log_.lines().empty());
}

TEST_F(RealisationTest, PackageNumberDecidesLoopbackBlocking) {
  struct Case {
    const char* what;
    const char* xml;  // null: no file
    bool blocking;
  };
  const Case cases[] = {
      {"exactly 105", "<config><packageNum>105</packageNum></config>", true},
      {"1051", "<config><packageNum>1051</packageNum></config>", true},
      {"2105", "<?xml version=\"1.0\"?><config><a/><packageNum>2105</packageNum></config>", true},
      {"apart", "<config><packageNum>10 5</packageNum></config>", false},
      {"empty", "<config><packageNum></packageNum></config>", false},
      {"other node", "<config><package>105</package></config>", false},
      {"unparsable", "<config><packageNum>105</config>", false},
      {"empty file", "", false},
      {"no file", nullptr, false},
  };
  const std::string path = frame_test::ConfigOther() + "/statistical.xml";
  for (const Case& c : cases) {
    std::remove(path.c_str());
    if (c.xml != nullptr) frame_test::WriteFile(path, c.xml);
    EXPECT_TRUE(IsOk(realisation_->init(nullptr))) << c.what;
    EXPECT_EQ(service().LoopbackBlocking(), c.blocking) << c.what;
    EXPECT_EQ(Threads(), std::vector<size_t>({1, 1, 1})) << c.what;
    realisation_->fini();
  }
  std::remove(path.c_str());
  EXPECT_EQ(fakes_.config.outstanding(), 1);
}

TEST_F(RealisationTest, EachMethodIsDispatchedAndAnswered) {
  ASSERT_TRUE(IsOk(realisation_->init(nullptr)));
  struct Case {
    const char* method;
    std::function<std::vector<fwbase::IValue*>()> args;
    uint8_t extra;
  };
  auto array_of = [this](size_t n) {
    fwbase::IValue* a = factory()->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
    for (size_t i = 0; i < n; ++i) a->append_element(Record(factory(), Counting(11)));
    return a;
  };
  const Case cases[] = {
      {"send_login_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(6))}; }, 0},
      {"send_web_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(11))}; }, 0},
      {"send_web_logs", [&] { return std::vector<fwbase::IValue*>{array_of(3)}; }, 0},
      {"send_web_logs", [&] { return std::vector<fwbase::IValue*>{array_of(0)}; }, 0},
      // Words beyond the record and further parameters are not read.
      {"send_login_log",
       [&] {
         return std::vector<fwbase::IValue*>{Record(factory(), Counting(9)), array_of(1)};
       },
       0},
      // The packed call starts after the extra header block: offset 7.
      {"send_web_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(11))}; }, 3},
      {"send_login_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(6))}; }, 255},
  };
  for (const Case& c : cases) {
    fwbase::IMessageBuffer* reply = nullptr;
    EXPECT_EQ(Dispatch(c.method, c.args(), &reply, c.extra), 0x840C0000u) << c.method;
    ASSERT_NE(reply, nullptr) << c.method;
    EXPECT_EQ(ReplyResult(reply), 0x98280000u) << c.method;
    reply->release();
  }
  EXPECT_TRUE(run_log_.lines().empty());
}

TEST_F(RealisationTest, BadRequestsGetTheirCodesAndNoReply) {
  ASSERT_TRUE(IsOk(realisation_->init(nullptr)));
  auto text = [this](const char* s) {
    return factory()->pack_value(fwbase::kTypeText, s, std::strlen(s), 0);
  };
  auto array_with = [this](std::vector<std::vector<uint32_t>> records) {
    fwbase::IValue* a = factory()->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
    for (const auto& r : records) a->append_element(Record(factory(), r));
    return a;
  };
  struct Case {
    const char* what;
    const char* method;
    std::function<std::vector<fwbase::IValue*>()> args;
    fwbase::ResultCode expected;
  };
  const Case cases[] = {
      {"other letter case", "Send_login_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(6))}; }, 0x040C0001u},
      {"trailing character", "send_web_log_",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(11))}; }, 0x040C0001u},
      {"empty name", "", [&] { return std::vector<fwbase::IValue*>{}; }, 0x040C0001u},
      {"no parameter: login", "send_login_log", [&] { return std::vector<fwbase::IValue*>{}; },
       0x040C0005u},
      {"no parameter: web", "send_web_log", [&] { return std::vector<fwbase::IValue*>{}; },
       0x040C0005u},
      {"no parameter: web logs", "send_web_logs", [&] { return std::vector<fwbase::IValue*>{}; },
       0x040C0005u},
      {"login record of 5 words", "send_login_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(5))}; }, 0x040C000Au},
      {"web record of 10 words", "send_web_log",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(10))}; }, 0x040C000Au},
      {"text in place of a record", "send_login_log",
       [&] { return std::vector<fwbase::IValue*>{text("abcdefghijklmnopqrstuvwx")}; }, 0x040C000Au},
      {"array element of 10 words", "send_web_logs",
       [&] {
         return std::vector<fwbase::IValue*>{array_with({Counting(11), Counting(10)})};
       },
       0x040C000Au},
      {"record in place of an array", "send_web_logs",
       [&] { return std::vector<fwbase::IValue*>{Record(factory(), Counting(11))}; }, 0x040C000Au},
  };
  for (const Case& c : cases) {
    fwbase::IMessageBuffer* reply = nullptr;
    EXPECT_EQ(Dispatch(c.method, c.args(), &reply), c.expected) << c.what;
    EXPECT_EQ(reply, nullptr) << c.what;
  }
  // Requests whose header or packed call is damaged, each in a buffer of
  // exactly its length.
  fwbase::ICall* call = MakeCall(factory(), "send_login_log", {Record(factory(), Counting(6))});
  fwbase::IMessageBuffer* good = RequestFor(call);
  call->release();
  std::vector<uint8_t> whole(good->data(), good->data() + good->length());
  good->release();
  std::vector<std::vector<uint8_t>> damaged = {
      {},
      {1},
      {1, 0, 0},                                             // shorter than the header
      {1, 0, 4, 0, 9, 9, 9},                                 // extra block past the end
      {1, 0, 0, 0},                                          // no packed call
      std::vector<uint8_t>(whole.begin(), whole.end() - 1),  // call cut short
  };
  std::vector<uint8_t> longer_extra = whole;
  longer_extra[2] = 1;  // the call read one byte late
  damaged.push_back(longer_extra);
  for (size_t i = 0; i < damaged.size(); ++i) {
    fwbase::IMessageBuffer* request = frame_test::RawRequest(damaged[i]);
    fwbase::IMessageBuffer* reply = nullptr;
    EXPECT_EQ(realisation_->dispatch(request, &reply, nullptr), 0x040C000Au) << "damaged " << i;
    EXPECT_EQ(reply, nullptr);
    request->release();
  }
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(realisation_->dispatch(nullptr, &reply, nullptr), 0x040C000Au);
  EXPECT_TRUE(run_log_.lines().empty());
}

TEST_F(RealisationTest, FactoryAndAllocatorFailuresGiveTheirCodes) {
  ASSERT_TRUE(IsOk(realisation_->init(nullptr)));
  fwbase::IMessageBuffer* reply = nullptr;

  rpc_.no_call = true;
  EXPECT_EQ(Dispatch("send_login_log", {Record(factory(), Counting(6))}, &reply), 0x040C0008u);
  rpc_.no_call = false;

  rpc_.no_reply = true;
  EXPECT_EQ(Dispatch("send_login_log", {Record(factory(), Counting(6))}, &reply), 0x040C0009u);
  EXPECT_EQ(reply, nullptr);
  rpc_.no_reply = false;

  rpc_.short_serialize = true;
  EXPECT_EQ(Dispatch("send_web_log", {Record(factory(), Counting(11))}, &reply), 0x040C000Bu);
  EXPECT_EQ(reply, nullptr);
  rpc_.short_serialize = false;

  // The request is made first: the failure is meant for the reply buffer.
  fwbase::ICall* call = MakeCall(factory(), "send_web_log", {Record(factory(), Counting(11))});
  fwbase::IMessageBuffer* request = RequestFor(call);
  call->release();
  fwbase::IFWBase::instance().fail_next_allocations_for_testing(1);
  EXPECT_EQ(realisation_->dispatch(request, &reply, nullptr), fwbase::kFwNoMemory);
  EXPECT_EQ(reply, nullptr);
  request->release();
  fwbase::IFWBase::instance().fail_next_allocations_for_testing(0);
  EXPECT_TRUE(run_log_.lines().empty());
}

TEST_F(RealisationTest, ReplySizeBoundary) {
  ASSERT_TRUE(IsOk(realisation_->init(nullptr)));
  auto array_of_one = [this] {
    fwbase::IValue* a = factory()->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
    a->append_element(Record(factory(), Counting(11)));
    return a;
  };
  struct Case {
    const char* method;
    std::function<fwbase::IValue*()> arg;
    const char* function;
    int line;
  };
  const Case stubs[] = {
      {"send_login_log", [&] { return Record(factory(), Counting(6)); },
       "rpc::CIfaceRealize_IApplicationFilterLog::cf_send_login_log", 195},
      {"send_web_log", [&] { return Record(factory(), Counting(11)); },
       "rpc::CIfaceRealize_IApplicationFilterLog::cf_send_web_log", 332},
      {"send_web_logs", array_of_one, "rpc::CIfaceRealize_IApplicationFilterLog::cf_send_web_logs",
       476},
  };
  const size_t sizes[] = {65519, 65520, 70000};
  for (const Case& s : stubs) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(s.method) + " " + std::to_string(size));
      rpc_.reply_size = size;
      const size_t lines_before = run_log_.lines().size();
      fwbase::IMessageBuffer* sentinel = reinterpret_cast<fwbase::IMessageBuffer*>(0x1234);
      fwbase::IMessageBuffer* reply = size < 65520 ? nullptr : sentinel;
      const fwbase::ResultCode rc = Dispatch(s.method, {s.arg()}, &reply);
      std::vector<testing_support::RunLogLine> lines = run_log_.lines();
      if (size < 65520) {
        EXPECT_EQ(rc, 0x840C0000u);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->length(), size);
        EXPECT_EQ(ReplyResult(reply), 0x98280000u);
        reply->release();
        EXPECT_EQ(lines.size(), lines_before);
      } else {
        EXPECT_EQ(rc, 0x840C000Cu);
        EXPECT_TRUE(IsOk(rc));
        EXPECT_EQ(reply, sentinel);  // the reply place is left untouched
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back().level, 8u);
        EXPECT_EQ(lines.back().message, kTooLongPrefix + std::to_string(size) + "(B)");
        EXPECT_EQ(
            lines.back().location.rfind("this(0x" + Hex(realisation_.get()) + ") " + s.function +
                                            " filter_log_s(" + std::to_string(s.line) + ") CT:",
                                        0),
            0u)
            << lines.back().location;
      }
    }
  }
}

TEST(ReadParameterWords, StoresInReverseAndNeverReadsAMissingWord) {
  fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
  fwbase::ICallPackerFactory* f = facility->packer_factory();
  struct Case {
    std::vector<uint32_t> words;
    size_t count;
    bool ok;
    std::vector<uint32_t> expected;  // with 0xCCCCCCCC in places not written
  };
  const uint32_t C = 0xCCCCCCCCu;
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, 6, true, {6, 5, 4, 3, 2, 1}},
      {Counting(11), 11, true, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{1, 2, 3, 4, 5, 6, 7}, 6, true, {6, 5, 4, 3, 2, 1}},
      {{1, 2, 3}, 6, false, {C, C, C, 3, 2, 1}},
      {{}, 6, false, {C, C, C, C, C, C}},
  };
  for (const Case& c : cases) {
    fwbase::IValue* v = Record(f, c.words);
    std::vector<uint32_t> out(c.count, C);
    EXPECT_EQ(rpc::ReadParameterWords(v, out.data(), c.count), c.ok);
    EXPECT_EQ(out, c.expected);
    v->release();
  }
  uint32_t out[6];
  EXPECT_FALSE(rpc::ReadParameterWords(nullptr, out, 6));
  facility->release();
}

}  // namespace
