// scripts/queues-in-use.sh, which the demo asks before it writes the
// module's queues, against real agent-hosts: one in a mount namespace with
// a /dev/shm of its own (its queues have the same names and are not this
// /dev/shm's) and one that shares this /dev/shm.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

const std::string kScript = std::string(FILTER_LOG_SOURCE_DIR) + "/scripts/queues-in-use.sh";

// The script's outcome, run in this mount namespace or in that of `pid`.
Outcome QueuesInUse(const Sandbox& box, pid_t pid = -1) {
  std::vector<std::string> argv = {"/bin/bash", kScript};
  if (pid > 0)
    argv.insert(argv.begin(),
                {"/usr/bin/nsenter", "--mount", "--target", std::to_string(pid), "--"});
  return RunChild(argv, {}, box.root);
}

bool Lists(const Outcome& outcome, pid_t pid) {
  return ("\n" + outcome.out).find("\n" + std::to_string(pid) + " ") != std::string::npos;
}

// Polls until the script, run where `where` says, lists `pid`; false after
// 60 s (a hang guard: the host maps its queues once its receivers start).
bool ListedSoon(const Sandbox& box, pid_t pid, pid_t where) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Lists(QueuesInUse(box, where), pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(QueuesInUse, SeesAHostSharingThisDevShmAndNotOneWithADevShmOfItsOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes a mount namespace (root needed)";
  RemoveQueues();
  Sandbox own_box, shared_box;
  // A host in a mount namespace of its own, with a /dev/shm of its own.
  const std::string private_shm = "mount -t tmpfs none /dev/shm && exec \"$0\" \"$@\"";
  std::vector<std::string> own = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", private_shm};
  for (const std::string& arg : HostArgs(own_box, {})) own.push_back(arg);
  const Child apart = StartChild(own, own_box.env(), own_box.root);
  KillOnExit apart_guard{apart.pid};
  ASSERT_TRUE(ListedSoon(own_box, apart.pid, apart.pid))
      << "the host in its own namespace does not use its queues: " << ReadFile(apart.base + ".err");

  // Here the queues are made by a writer, under the same names: not used.
  ASSERT_TRUE(WriteQueues(shared_box, {"{}"}, {"{}"}, {"{}"}));
  Outcome here = QueuesInUse(shared_box);
  EXPECT_EQ(here.status, 0) << here.out << here.err;
  EXPECT_EQ(here.out, "");

  // A host that shares this /dev/shm: listed, and it alone.
  const Child sharing = StartChild(HostArgs(shared_box, {}), shared_box.env(), shared_box.root);
  KillOnExit sharing_guard{sharing.pid};
  ASSERT_TRUE(ListedSoon(shared_box, sharing.pid, -1))
      << "the host sharing this /dev/shm is not seen: " << ReadFile(sharing.base + ".err");
  here = QueuesInUse(shared_box);
  EXPECT_EQ(here.status, 1) << here.out << here.err;
  EXPECT_NE(here.out.find(std::to_string(sharing.pid) + " " + kAgentHost), std::string::npos)
      << here.out;
  EXPECT_FALSE(Lists(here, apart.pid)) << here.out;
  RemoveQueues();
}

}  // namespace
