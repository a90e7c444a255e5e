// The NATS secrets: a password in a URL never shown (start line, connect
// errors, `agent-host status`, --print-config), and the user and NKey seed
// files that keep secrets out of the command line, against a real
// nats-server that demands them.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/forwarding/credentials.h"
#include "service/secret_text.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/temp_tree.h"

using namespace fleet_test;
using std::chrono::seconds;

namespace {

// An NKey pair as the nk tool makes them.
const char kSeed[] = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
const char kPublicKey[] = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4";

void WriteSecret(const std::string& path, const std::string& text, mode_t mode = 0600) {
  testing_support::WriteFile(path, text);
  chmod(path.c_str(), mode);
}

TEST(ForwardingSecrets, PasswordsInUrlsAreMasked) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"nats://fleet:s3cret@10.0.0.1:4222", "nats://fleet:***@10.0.0.1:4222"},
      {"nats://a:x@h:1,tls://b:y:z@h:2", "nats://a:***@h:1,tls://b:***@h:2"},
      {"cannot connect to nats://tok3n@h:4222: refused",
       "cannot connect to nats://***@h:4222: refused"},
      {"nats://h:4222,nats://g:4222", "nats://h:4222,nats://g:4222"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"nats://u:p%40ss@h", "nats://u:***@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::RedactUrlPasswords(c.text), c.shown) << c.text;
}

TEST(ForwardingSecrets, NkeySeedGivesItsPublicKey) {
  std::string key;
  ASSERT_TRUE(host::forwarding::NkeyPublicKey(kSeed, &key));
  EXPECT_EQ(key, kPublicKey);
  // One character changed: the checksum fails.
  std::string bad = kSeed;
  bad[10] = bad[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(host::forwarding::NkeyPublicKey(bad, &key));
  EXPECT_FALSE(host::forwarding::NkeyPublicKey(kPublicKey, &key));  // a public key is no seed
  EXPECT_FALSE(host::forwarding::NkeyPublicKey("", &key));
}

TEST(ForwardingSecrets, APasswordInTheUrlIsNeverShown) {
  const std::string password = "pw-7f3e9c-secret";
  Agent agent;
  NatsServer server("secrets", agent.root() + "/nats");
  server.AddArguments({"--user", "fleet", "--pass", password});
  ASSERT_TRUE(server.Start());
  const std::string plain = server.url();  // nats://127.0.0.1:PORT
  const std::string url = "nats://fleet:" + password + "@" + plain.substr(7);

  const host_test::Outcome config = host_test::RunChild(
      {host_test::kAgentHost, "--config", "/dev/null", "--forward", url, "--print-config"}, {},
      agent.root());
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(config.out.find(password), std::string::npos) << config.out;
  EXPECT_NE(config.out.find("nats://fleet:***@"), std::string::npos) << config.out;

  agent.StartHost({"--forward", url, "--host-id", "secret-host"});
  agent.StartWriter(0, 20);
  ASSERT_TRUE(agent.WaitForWriter());
  ASSERT_TRUE(Settled(agent.db(), 40, seconds(60))) << agent.HostOutput();
  const std::string running = agent.Status();
  EXPECT_NE(running.find("forwarding: connected"), std::string::npos) << running;
  EXPECT_EQ(agent.StopHost(SIGTERM), 0);

  // A wrong password: the connect error, in the log and the status, names
  // the server without it.
  const std::string wrong = "wrong-0d1e2f";
  agent.StartHost(
      {"--forward", "nats://fleet:" + wrong + "@" + plain.substr(7), "--host-id", "secret-host"});
  std::string status;
  EXPECT_TRUE(WaitFor(seconds(60), [&] {
    status = agent.Status();
    return status.find("last error: cannot connect to nats://fleet:***@") != std::string::npos;
  })) << status;
  EXPECT_TRUE(WaitFor(seconds(60), [&] {
    return agent.HostOutput().find("forwarding: cannot connect to nats://fleet:***@") !=
           std::string::npos;
  }));
  EXPECT_EQ(agent.StopHost(SIGTERM), 0);
  const std::string log = agent.HostOutput();
  EXPECT_NE(log.find("forwarding to nats://fleet:***@"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos) << log;
  EXPECT_EQ(status.find(wrong), std::string::npos) << status;
}

TEST(ForwardingSecrets, UserAndNkeySeedFilesAuthenticate) {
  Agent agent;
  const std::string dir = agent.root() + "/secrets";
  std::filesystem::create_directories(dir);
  testing_support::WriteFile(dir + "/nats.conf",
                             "authorization {\n  users = [\n    {user: fleet, password: "
                             "\"file-pw-1\"}\n    {nkey: " +
                                 std::string(kPublicKey) + "}\n  ]\n}\n");
  WriteSecret(dir + "/user", "fleet\nfile-pw-1\n");
  WriteSecret(dir + "/seed", std::string(kSeed) + "\n");
  WriteSecret(dir + "/open-user", "fleet\nfile-pw-1\n", 0644);
  NatsServer server("files", agent.root() + "/nats");
  server.AddArguments({"-c", dir + "/nats.conf"});
  ASSERT_TRUE(server.Start());

  // A secret file other users can read is refused at the start.
  const host_test::Outcome open = host_test::RunChild(
      host_test::HostArgs(agent.box(), {"--forward", server.url(), "--host-id", "files",
                                        "--user-file", dir + "/open-user"}),
      agent.box().env(), agent.root());
  EXPECT_EQ(open.status, 1);
  EXPECT_NE((open.out + open.err).find("may be read or changed by other users"), std::string::npos)
      << open.out << open.err;

  int written = 0;
  for (const std::vector<std::string>& credentials :
       {std::vector<std::string>{"--user-file", dir + "/user"},
        std::vector<std::string>{"--nkey-seed-file", dir + "/seed"}}) {
    std::vector<std::string> args = {"--forward", server.url(), "--host-id", "files"};
    args.insert(args.end(), credentials.begin(), credentials.end());
    agent.StartHost(args);
    agent.StartWriter(written, 20);
    ASSERT_TRUE(agent.WaitForWriter());
    written += 20;
    ASSERT_TRUE(Settled(agent.db(), 2 * written, seconds(60))) << credentials[0];
    EXPECT_EQ(agent.StopHost(SIGTERM), 0);
  }
  std::map<std::string, std::vector<host::RecordedRow>> rows;
  rows["files"] = LocalRows(agent.db());
  const std::string user_url = "nats://fleet:file-pw-1@" + server.url().substr(7);
  EXPECT_TRUE(StreamHoldsExactly(ReadStream({user_url}), rows, false));
}

}  // namespace
