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

#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/registry.h"
#include "tests/support/fake_framework.h"
#include "tests/web/gbk.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"
#include "transport/recv_web_log.h"
#include "web_events/web_record.h"

namespace {

// One temporary agent tree per test process; the install path is read once
// per process, so it is set before the first receiver opens.
struct AgentTree {
  std::string root;
  pid_t owner;
  AgentTree() {
    char pattern[] = "/tmp/web_receiver_test_XXXXXX";
    root = mkdtemp(pattern);
    owner = getpid();
    platform::EnsureDirectory(root + "/app/runlog", 0770);
    platform::EnsureDirectory(root + "/win/Temp", 0770);
    setenv("HALVEX_APPPATH", (root + "/app").c_str(), 1);
    setenv("HALVEX_WINDIR", (root + "/win").c_str(), 1);
  }
  ~AgentTree() {
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string RunLogDir() const { return root + "/app/runlog"; }
};

AgentTree& Tree() {
  static AgentTree tree;
  return tree;
}

// A queue name of this process; its shared memory, event and lock file go
// when the test ends.
struct ScopedQueue {
  std::string name;
  ScopedQueue() : name("tq_webrec_" + std::to_string(getpid())) { Tree(); }
  ~ScopedQueue() {
    boost::interprocess::shared_memory_object::remove(name.c_str());
    platform::RemoveNamedEvent(name);
    ::unlink((Tree().RunLogDir() + "/" + name).c_str());
  }
};

// Forks a writer that appends `records` and signals after each; the number
// written, or -1.
int WriteInChild(const std::string& name, const std::vector<std::string>& records) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    int written = 0;
    try {
      transport::CQueueWriter writer;
      std::string error;
      if (!writer.Open(name, transport::kWebQueueBlockSize, Tree().RunLogDir(), &error)) _exit(254);
      for (const std::string& record : records) {
        if (writer.Append(record) != transport::AppendResult::kOk) break;
        writer.Signal();
        ++written;
      }
    } catch (...) {
      _exit(255);
    }
    _exit(written);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  const int rc = WEXITSTATUS(status);
  return rc >= 254 ? -1 : rc;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WebReceiverTest, RecordsFromAnotherProcess) {
  setenv("TZ", "CST-8", 1);
  testing_support::FakeFramework framework;
  testing_support::FakeEventContext context = framework.context();
  context.locations = {{"192.0.2.7", Gbk("北京")}};
  framework.config.mask = uint64_t{1} << 9;
  ScopedQueue queue;

  const std::string plain = Gbk(
      R"({"localTimestamp":0,"result":0,"ip":"192.0.2.7","http":{"host":"h:8080","url":"/中文",)"
      R"("queryString":"id=1","type":8,"regexMatch":"","proxy_ip":"cdn"}})");
  const std::string described = Gbk(R"({"ip":"192.0.2.7","http":{"type":8,"ruleDesc":"防注入"}})");
  const std::vector<std::string> records = {
      plain,
      "not json",  // dropped; the next record still arrives
      std::string(3000, '['),
      described,
      Gbk(R"({"http":{"type":19,"ruleDesc":"CLOUD-SCAN"}})"),  // logged only
  };

  rpc::CRecvWebLog receiver(queue.name);
  receiver.set_processor(&ProcessWebRecord);
  ASSERT_EQ(receiver.open(&context), 0);
  ASSERT_EQ(WriteInChild(queue.name, records), static_cast<int>(records.size()));
  ASSERT_TRUE(WaitFor([&] { return framework.log_out.web_events().size() >= 3; }));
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
  EXPECT_EQ(sent[1],
            "{\"http\":{\"ruleDesc\":\"防注入\",\"type\":8},\"ip\":\"192.0.2.7\","
            "\"localTimestamp\":null,\"result\":null}\n");

  ASSERT_EQ(framework.warning.warnings().size(), 2u);
  EXPECT_EQ(framework.warning.warnings()[0].title, Gbk("防SQL注入"));
}

}  // namespace
