// One agent-host at a time: a second host on the same run directory stops
// before it loads the module and names the PID of the first; once the first
// has stopped, the lock is free again.
#include "host/run/instance_lock.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

TEST(InstanceLock, ASecondHostNamesTheFirstAndStops) {
  Sandbox box;
  // Without the global configuration the module starts no receiver, so the
  // first host holds the lock without touching the real queues.
  const Child first =
      StartChild(HostArgs(box, {"--without", "obj.m.global.config"}), box.env(), box.root);
  const std::string pid_file = box.root + "/run/agent-host.pid";
  const std::string expected = std::to_string(first.pid) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(pid_file) != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ReadFile(pid_file), expected);

  // The second stops at the lock, before the module (this one does not exist).
  const Outcome second =
      RunChild(HostArgs(box, {"--module", box.root + "/missing.so"}), box.env(), box.root);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("another agent-host is running (PID " + std::to_string(first.pid) +
                            " holds " + pid_file + ")"),
            std::string::npos)
      << second.err;

  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(WaitChild(first).status, 0);
  const Outcome third =
      RunChild(HostArgs(box, {"--without", "obj.m.global.config", "--exit-when-idle", "0"}),
               box.env(), box.root);
  EXPECT_EQ(third.status, 0) << third.err;
}

TEST(InstanceLock, SaysWhyTheRunDirectoryIsUnusable) {
  Sandbox box;
  host::CInstanceLock lock;
  std::string error;
  EXPECT_FALSE(lock.Acquire(box.config + "/run", &error));
  EXPECT_EQ(error, "cannot create " + box.config + "/run: Not a directory");
  EXPECT_TRUE(lock.Acquire(box.root + "/run", &error)) << error;
  host::CInstanceLock again;  // another open file description: flock excludes it too
  EXPECT_FALSE(again.Acquire(box.root + "/run", &error));
  EXPECT_NE(error.find("(PID " + std::to_string(getpid()) + " holds"), std::string::npos) << error;
}

}  // namespace
