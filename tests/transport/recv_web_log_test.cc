// Web records written by another process, drained by the web receiver task
// into ProcessWebRecord: the GBK bytes survive the queue, the sentence is
// logged and the record reaches the cloud centre as the processor decides.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/named_event.h"
#include "platform/registry.h"
#include "tests/support/fake_framework.h"
#include "tests/support/gbk.h"
#include "tests/support/queue_test_env.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_web_log.h"
#include "web_events/web_record.h"

namespace {

// Sends five records from a child process through a named queue and checks what ProcessWebRecord
// leaves in the fake log, cloud centre and warning window. The receiver gets its processor and is
// opened before the child writes, so the queue already has a reader. Two records do not parse; the
// other three are logged and two of those are forwarded. Delivery is asynchronous, so the test
// waits for the third logged event and stops the receiver before it checks exact counts.
TEST(WebReceiverTest, RecordsFromAnotherProcess) {
  // CST-8 is UTC+8 in POSIX notation, so timestamp 0 prints as 08:00:00.
  setenv("TZ", "CST-8", 1);
  testing_support::FakeFramework framework;
  testing_support::FakeEventContext context = framework.context();
  context.locations = {{"192.0.2.7", Gbk("北京")}};
  // Bit 9 enables the window for type 8 only, so the type 19 record adds no warning.
  framework.config.mask = uint64_t{1} << 9;
  transport_test::ScopedQueueName queue("webrec");

  const std::string plain = Gbk(
      R"({"localTimestamp":0,"result":0,"ip":"192.0.2.7","http":{"host":"h:8080","url":"/中文",)"
      R"("queryString":"id=1","type":8,"regexMatch":"","proxy_ip":"cdn"}})");
  // A non-empty ruleDesc makes the processor rewrite the record before forwarding it, unlike
  // plain.
  const std::string described = Gbk(R"({"ip":"192.0.2.7","http":{"type":8,"ruleDesc":"防注入"}})");
  const std::vector<std::string> records = {
      plain,
      "not json",  // dropped; the next record still arrives
      std::string(3000, '['),
      described,
      Gbk(R"({"http":{"type":19,"ruleDesc":"CLOUD-SCAN"}})"),  // logged only
  };

  rpc::CRecvWebLog receiver(queue.name());
  receiver.set_processor(&ProcessWebRecord);
  ASSERT_EQ(receiver.open(&context), 0);
  ASSERT_EQ(transport_test::WriteInChild(queue.name(), transport::kWebQueueBlockSize,
                                         transport_test::RunLogDir(), records),
            static_cast<int>(records.size()));
  ASSERT_TRUE(
      transport_test::WaitFor([&] { return framework.log_out.web_events().size() >= 3; }, 60));
  receiver.stop();

  const std::vector<WebEvent> logged = framework.log_out.web_events();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].timeText, "1970-01-01 08:00:00");
  EXPECT_EQ(logged[0].host, "h");
  EXPECT_EQ(logged[0].message,
            Gbk("192.0.2.7(北京) 访问 h:8080/中文?id=1, 触发规则：, 可疑行为：，已被拦截。"));
  EXPECT_EQ(logged[1].ruleDesc, Gbk("防注入"));
  EXPECT_EQ(logged[2].type, 19);

  const std::vector<std::string> sent = framework.cloud.texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], plain);
  // Rewritten form: keys sorted, ruleDesc in UTF-8, absent root members as null and a newline at
  // the end.
  EXPECT_EQ(sent[1],
            "{\"http\":{\"ruleDesc\":\"防注入\",\"type\":8},\"ip\":\"192.0.2.7\","
            "\"localTimestamp\":null,\"result\":null}\n");

  ASSERT_EQ(framework.warning.warnings().size(), 2u);
  EXPECT_EQ(framework.warning.warnings()[0].title, Gbk("防SQL注入"));
}

}  // namespace
