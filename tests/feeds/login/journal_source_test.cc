// The journal source on real journal files, made by systemd-journal-remote
// from export-format entries: only sshd's entries, each at its own time; a
// restart from the saved cursor neither repeats nor skips, also when the
// entries after it are in a newer file; following starts at the tail.
#include "feeds/login/journal_source.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using login_feed::JournalSource;
using login_feed::LoginSettings;
using login_feed::SshdLogins;
using Records = std::vector<std::string>;

// An absolute path, because this directory is not normally on PATH. SetUp checks that the program
// can run before a test starts, and AddJournalFile then runs it through the shell.
const char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

struct Entry {
  int64_t seconds;
  const char* identifier;  // nullptr: none, only _COMM
  const char* comm;
  const char* message;
  const char* uid = "0";       // nullptr: none
  const char* unit = nullptr;  // _SYSTEMD_UNIT, nullptr: none
  int pid = 0;
};

class JournalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kJournalRemote, X_OK), 0)
        << kJournalRemote << " is needed to make journal files (Debian package "
        << "systemd-journal-remote, see scripts/install-deps.sh)";
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/journal_source_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/journal");
  }
  // gtest runs this even when an assertion in SetUp stopped the test. dir_ may then still be
  // empty, and remove_all of an empty path removes nothing. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes the entries as one more journal file of the directory.
  void AddJournalFile(const std::vector<Entry>& entries) {
    const std::string name = "part" + std::to_string(files_++);
    const std::string input = dir_ + "/" + name + ".export";
    {
      std::ofstream out(input, std::ios::binary);
      for (const Entry& e : entries) {
        out << "__REALTIME_TIMESTAMP=" << e.seconds * 1000000 + 123 << "\n"
            << "__MONOTONIC_TIMESTAMP=" << (++monotonic_) * 1000 << "\n"
            << "_BOOT_ID=0123456789abcdef0123456789abcdef\n"
            << "_HOSTNAME=test\n";
        if (e.identifier != nullptr) out << "SYSLOG_IDENTIFIER=" << e.identifier << "\n";
        if (e.uid != nullptr) out << "_UID=" << e.uid << "\n";
        if (e.unit != nullptr) out << "_SYSTEMD_UNIT=" << e.unit << "\n";
        if (e.pid != 0) out << "_PID=" << e.pid << "\n";
        out << "_COMM=" << e.comm << "\nMESSAGE=" << e.message << "\n\n";
      }
    }
    const std::string command = std::string(kJournalRemote) + " --output=" + dir_ + "/journal/" +
                                name + ".journal " + input + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Reads until nothing is left and returns all records of this round. Calling it again on the
  // same source gives what was added since.
  static Records Drain(JournalSource& source, SshdLogins& logins) {
    Records records;
    source.Wait(std::chrono::milliseconds(0));  // takes in files that appeared
    while (source.Poll(&logins, &records) > 0) {
    }
    return records;
  }

  std::string dir_;
  int files_ = 0;
  // Keeps rising across files, since all entries share one boot id and a later file should also be
  // later on that boot's clock.
  int monotonic_ = 0;
};

const char kFailedRoot[] = "Failed password for root from 203.0.113.9 port 6 ssh2";

TEST_F(JournalSourceTest, OnlySshdEntriesEachAtItsOwnTime) {
  AddJournalFile({
      {1798028400, "sshd", "sshd", kFailedRoot},
      {1798028401, "CRON", "cron", "Failed password for root from 203.0.113.9 port 6 ssh2"},
      {1798028402, nullptr, "sshd-session",
       "Accepted password for alice from 2001:db8::7 port 7 ssh2"},
      {1798028403, "sudo", "sudo", "pam_unix(sudo:session): session opened"},
  });
  // The CRON entry above has the same message text as the sshd one, so picking entries by their
  // wording would give three records and not two. The third entry has no identifier and must be
  // recognised by its _COMM, sshd-session.
  JournalSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir_ + "/journal", "", true, &error)) << error;
  SshdLogins logins(LoginSettings{});
  Records records = Drain(source, logins);
  ASSERT_EQ(records.size(), 2u);
  // The comma after the number matters: a time left in microseconds, 1798028400000123, begins with
  // the same digits but would not match.
  EXPECT_NE(records[0].find("\"ip\":\"203.0.113.9\",\"localTimestamp\":1798028400,"),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("\"ip\":\"2001:db8::7\",\"localTimestamp\":1798028402,"),
            std::string::npos)
      << records[1];
  EXPECT_EQ(logins.counters().lines, 2u);  // the others never left the journal
}

// Only journald's own fields decide whose an entry is: the ssh units, or
// root's sshd. What a sender sets itself (SYSLOG_IDENTIFIER, its process
// name as any user) never suffices; refusals are counted by reason. The
// entries of one sshd process are tied by _PID: PAM's line and the Failed
// line of one attempt count once.
TEST_F(JournalSourceTest, OnlyJournaldsOwnFieldsMakeAnEntrySshds) {
  const char* forged = "Failed password for root from 198.51.100.77 port 4242 ssh2";
  std::vector<Entry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back({1798028400 + i, "sshd", "logger", forged, "65534"});
    entries.push_back({1798028400 + i, "sshd", "sshd", forged, "65534"});
    entries.push_back({1798028400 + i, "sshd", "sshd", forged, "65534", "user@65534.service"});
    entries.push_back({1798028400 + i, "sshd", "logger", forged, "0", "ssh.service"});
  }
  const char* pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=203.0.113.5  user=root";
  for (int i = 0; i < 3; ++i) {
    const int pid = 900 + i;
    const std::string port = std::to_string(5000 + i);
    // Failed lines of the unit (its privilege-separated child's uid) and of
    // root's sshd outside any ssh unit, each with its PAM line.
    entries.push_back(
        {1798028410 + i, "sshd", "sshd", pam, "0", "ssh@3-10.0.0.1:22-1.service", pid});
    entries.push_back({1798028410 + i, "sshd", "sshd",
                       "Failed password for root from 203.0.113.5 port 5000 ssh2", "105",
                       "ssh@3-10.0.0.1:22-1.service", pid});
    entries.push_back({1798028420 + i, nullptr, "sshd-session", pam, "0", nullptr, pid + 10});
    entries.push_back({1798028420 + i, nullptr, "sshd-session",
                       "Failed password for root from 203.0.113.5 port 5000 ssh2", "0",
                       "session-1.scope", pid + 10});
  }
  AddJournalFile(entries);
  JournalSource source;
  std::string error;
  ASSERT_TRUE(source.Open(dir_ + "/journal", "", true, &error)) << error;
  LoginSettings settings;
  settings.tracker.max_retry = 5;
  SshdLogins logins(settings);
  Records records = Drain(source, logins);
  EXPECT_EQ(source.refused().not_program, 10u);
  EXPECT_EQ(source.refused().not_root, 10u);
  EXPECT_EQ(logins.counters().lines, 12u);
  EXPECT_EQ(logins.counters().counted, 6u);
  size_t attacks = 0;
  for (const std::string& record : records) {
    EXPECT_EQ(record.find("198.51.100.77"), std::string::npos) << record;
    if (record.find("1048582") != std::string::npos) ++attacks;
  }
  EXPECT_EQ(attacks, 1u);
}

TEST_F(JournalSourceTest, RestartFromTheCursorNeitherRepeatsNorSkips) {
  AddJournalFile(
      {{1798028400, "sshd", "sshd", kFailedRoot}, {1798028401, "sshd", "sshd", kFailedRoot}});
  std::string cursor, error;
  {
    // The block ends the first source before the second file is written, as a stopped program
    // would, so the cursor string is all that passes to the second source.
    JournalSource first;
    ASSERT_TRUE(first.Open(dir_ + "/journal", "", true, &error)) << error;
    SshdLogins logins(LoginSettings{});
    EXPECT_EQ(Drain(first, logins).size(), 2u);
    cursor = first.State();
    ASSERT_FALSE(cursor.empty());
  }
  AddJournalFile(
      {{1798028402, "sshd", "sshd", "Accepted password for alice from 192.0.2.7 port 7 ssh2"}});
  JournalSource second;
  ASSERT_TRUE(second.Open(dir_ + "/journal", cursor, true, &error)) << error;
  SshdLogins logins(LoginSettings{});
  Records records = Drain(second, logins);
  ASSERT_EQ(records.size(), 1u);
  // Result 1 is the successful login from the new file; a repeated entry from the first file would
  // carry result 2.
  EXPECT_NE(records[0].find("\"result\":1"), std::string::npos) << records[0];
  EXPECT_NE(second.State(), cursor);
}

TEST_F(JournalSourceTest, FollowingStartsAtTheTail) {
  AddJournalFile({{1798028400, "sshd", "sshd", kFailedRoot}});
  JournalSource source;
  std::string error;
  // With no cursor the third argument decides the start: false skips the entry already there,
  // while true in the tests above reads it.
  ASSERT_TRUE(source.Open(dir_ + "/journal", "", false, &error)) << error;
  SshdLogins logins(LoginSettings{});
  EXPECT_EQ(Drain(source, logins), Records{});
  // This file appears while the source is open, so it is the Wait call in Drain that has to notice
  // it.
  AddJournalFile(
      {{1798028500, "sshd", "sshd", "Accepted password for alice from 192.0.2.7 port 7 ssh2"}});
  Records records = Drain(source, logins);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("1798028500"), std::string::npos) << records[0];
}

TEST_F(JournalSourceTest, AMissingDirectoryIsReported) {
  JournalSource source;
  std::string error;
  EXPECT_FALSE(source.Open(dir_ + "/none", "", true, &error));
  EXPECT_NE(error.find(dir_ + "/none"), std::string::npos) << error;
}

}  // namespace
