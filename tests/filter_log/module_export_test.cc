// The module as the framework sees it: libfilter_log.so loaded with dlopen,
// its one export resolved and the realisation driven through init,
// description, method_list, dispatch of each method and fini. The module
// opens the real queue names (this test program never runs beside another
// that does).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/framework/iface.h"
#include "frame/framework/objects.h"
#include "frame/result_code.h"
#include "tests/support/fake_framework.h"
#include "tests/support/frame_test_env.h"
#include "tests/support/queue_test_env.h"

namespace {

using frame_test::Counting;
using frame_test::MakeCall;
using frame_test::Record;
using frame_test::RequestFor;
using Factory = rpc::IIfaceRealize* (*)();

const char kModulePath[] = FILTER_LOG_BINARY_DIR "/libfilter_log.so";

class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(const std::vector<std::string>& without = {}) : fakes_(without) {
    frame_test::WorkDir();
    frame_test::RemoveQueueLeftovers(rpc::ReceiverQueues());
    fwbase::IRunLog::ms_type_sign = 0xFFFFFFFFu;
    if (without.empty())
      fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, &rpc_);
    handle_ = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
  }
  ~ModuleTest() override {
    if (handle_ != nullptr) dlclose(handle_);
    fwbase::IFWBase::instance().registry().unregister_object(fwbase::kObjRpc);
    frame_test::RemoveQueueLeftovers(rpc::ReceiverQueues());
  }
  rpc::IIfaceRealize* Realisation() {
    if (handle_ == nullptr) return nullptr;
    auto factory = reinterpret_cast<Factory>(dlsym(handle_, "rpc_ireal_IApplicationFilterLog"));
    return factory != nullptr ? factory() : nullptr;
  }
  fwbase::ResultCode Dispatch(rpc::IIfaceRealize* r, const char* method,
                              std::vector<fwbase::IValue*> args, fwbase::IMessageBuffer** reply) {
    fwbase::ICall* call = MakeCall(rpc_.real(), method, args);
    fwbase::IMessageBuffer* request = RequestFor(call);
    call->release();
    fwbase::ResultCode rc = r->dispatch(request, reply, nullptr);
    request->release();
    return rc;
  }

  testing_support::RecordingRunLog run_log_;
  testing_support::FakeFramework fakes_;
  frame_test::TestRpcFacility rpc_;
  void* handle_ = nullptr;
};

TEST_F(ModuleTest, DrivenThroughItsExport) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  rpc::IIfaceRealize* r = Realisation();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Realisation(), r);  // one object, however often asked

  const fwbase::ResultCode rc = r->init(nullptr);
  EXPECT_TRUE(IsOk(rc)) << std::hex << rc;
  EXPECT_TRUE(run_log_.lines().empty());
  EXPECT_EQ(r->description().name, "IApplicationFilterLog");
  EXPECT_EQ(r->description().id, "ae68049a-8fd8-4aed-af13-71ce76192910");

  rpc::MethodList list;
  EXPECT_EQ(r->method_list(list), 0x840C0000u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name, "send_login_log");
  EXPECT_EQ(list[1]->name, "send_web_log");
  EXPECT_EQ(list[2]->name, "send_web_logs");

  fwbase::IValue* array = rpc_.real()->pack_value(fwbase::kTypeArray, nullptr, 0, 0);
  array->append_element(Record(rpc_.real(), Counting(11)));
  struct Case {
    const char* method;
    fwbase::IValue* arg;
  };
  const Case calls[] = {{"send_login_log", Record(rpc_.real(), Counting(6))},
                        {"send_web_log", Record(rpc_.real(), Counting(11))},
                        {"send_web_logs", array}};
  for (const Case& c : calls) {
    fwbase::IMessageBuffer* reply = nullptr;
    EXPECT_EQ(Dispatch(r, c.method, {c.arg}, &reply), 0x840C0000u) << c.method;
    ASSERT_NE(reply, nullptr) << c.method;
    fwbase::IReply* answer = rpc_.real()->create_reply(reply, 0);
    ASSERT_NE(answer->unpack(reply->data(), reply->length()), 0) << c.method;
    EXPECT_EQ(answer->result_code(), 0x98280000u) << c.method;
    answer->release();
    reply->release();
  }
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(Dispatch(r, "send_web_logS", {Record(rpc_.real(), Counting(11))}, &reply), 0x040C0001u);
  EXPECT_EQ(Dispatch(r, "send_login_log", {}, &reply), 0x040C0005u);
  fwbase::IMessageBuffer* short_request = frame_test::RawRequest({1, 0});
  EXPECT_EQ(r->dispatch(short_request, &reply, nullptr), 0x040C000Au);
  short_request->release();
  EXPECT_EQ(reply, nullptr);

  EXPECT_EQ(fakes_.log_out.outstanding(), 2);
  EXPECT_EQ(fakes_.cloud.outstanding(), 4);  // the registry's and the three receivers'
  r->fini();
  EXPECT_EQ(fakes_.log_out.outstanding(), 1);
  EXPECT_EQ(fakes_.warning.outstanding(), 1);
  EXPECT_EQ(fakes_.config.outstanding(), 1);
  EXPECT_EQ(fakes_.cloud.outstanding(), 1);
  EXPECT_EQ(rpc_.outstanding(), 1);
  r->fini();
  EXPECT_EQ(rpc_.outstanding(), 1);
}

class ModuleWithoutRpcTest : public ModuleTest {
 protected:
  ModuleWithoutRpcTest() : ModuleTest({fwbase::kObjRpc}) {}
};

TEST_F(ModuleWithoutRpcTest, FailedStartLeavesASafeRealisation) {
  rpc::IIfaceRealize* r = Realisation();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->init(nullptr), fwbase::kFwNotFound);
  EXPECT_EQ(fakes_.log_out.outstanding(), 1);  // the service did not start
  rpc::MethodList list;
  EXPECT_EQ(r->method_list(list), 0x840C0000u);
  EXPECT_EQ(list.size(), 3u);
  fwbase::IMessageBuffer* request = frame_test::RawRequest({1, 0, 0, 0, 1, 2, 3, 4});
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(r->dispatch(request, &reply, nullptr), 0x040C0008u);
  request->release();
  r->fini();
  r->fini();
}

TEST(ModuleExports, OnlyTheFactory) {
  const std::string command = std::string("nm -D --defined-only ") + kModulePath + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    size_t space = l.find_last_of(' ');
    names.push_back(space == std::string::npos ? l : l.substr(space + 1));
  }
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  EXPECT_EQ(names, std::vector<std::string>({"rpc_ireal_IApplicationFilterLog"}));
}

// Unloaded while its receivers run (no fini), in a process of its own that
// then exits through its static destructors: nothing may crash.
TEST(ModuleUnload, WhileReceiversRun) {
  frame_test::WorkDir();
  frame_test::RemoveQueueLeftovers(rpc::ReceiverQueues());
  const int status = transport_test::RunInChild([] {
    testing_support::FakeFramework fakes;
    fwbase::IRpcFacility* facility = fwbase::CreateRpcFacility();
    fwbase::IFWBase::instance().registry().register_object(fwbase::kObjRpc, facility);
    void* handle = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 1;
    auto factory = reinterpret_cast<Factory>(dlsym(handle, "rpc_ireal_IApplicationFilterLog"));
    if (factory == nullptr || factory() == nullptr) return 2;
    if (!IsOk(factory()->init(nullptr))) return 3;
    dlclose(handle);
    std::exit(0);
  });
  frame_test::RemoveQueueLeftovers(rpc::ReceiverQueues());
  EXPECT_EQ(status, 0);
}

}  // namespace
