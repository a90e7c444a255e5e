// Dump settings, URL patterns, dump file names and the dump writer.
#include "collection/dump.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "tests/support/collection_test_env.h"
#include "tests/support/fake_framework.h"

namespace {

using coll_test::ReadFile;
using coll_test::TempDir;
using coll_test::WriteFile;
using testing_support::FakeCloudCenter;

// Checks how dump settings are read, how URL patterns match, how dump files are named and what
// WriteDump leaves on disk and in a FakeCloudCenter. The fixture's Dump parses a record and hands
// both the text and the parsed request to WriteDump; Entries then reads the file back, checks its
// line ends and layout, and returns the parsed entries. gtest builds a new fixture for each test,
// so tests may change settings_ freely. Loops that count sends per case use a cloud of their own.
std::string Xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<halvex_config>\n" + body +
         "</halvex_config>\n";
}

// The log line and the values are judged separately. Without dump_data_collection the line reports
// an error, yet post_to_cloud is kept; without dump_filter the line is still ok. A document that
// is not well formed gives defaults throughout, even for an element that could be read before the
// break.
TEST(DumpSettings, ReadFromDumpXml) {
  struct Case {
    const char* what;
    std::string file;  // "<none>": no file
    bool ok_line;
    DumpSettings expected;
  };
  // The arguments are positional, and the three flags come in the order post, dump, filter. The
  // url text is expected twice, whole and cut at commas: ",a," gives the patterns "", "a" and "".
  auto settings = [](bool post, bool dump, bool filter, std::string logpath, std::string method,
                     std::string url, std::vector<std::string> patterns) {
    DumpSettings s;
    s.post_to_cloud = post;
    s.dump_data_collection = dump;
    s.dump_filter = filter;
    s.logpath = logpath;
    s.methodFilter = method;
    s.urlFilter = url;
    s.urlPatterns = patterns;
    return s;
  };
  const Case cases[] = {
      {"no file", "<none>", false, settings(false, false, false, "", "", "", {})},
      {"not XML", "<halvex_config><post_to_cloud bool=\"1\">", false,
       settings(false, false, false, "", "", "", {})},
      {"everything on",
       Xml("<post_to_cloud bool=\"1\"/>\n<dump_data_collection bool=\"1\" logpath=\"/var/dump\"/>\n"
           "<dump_filter bool=\"1\" method=\"GET,POST\" url=\"*.php,/admin\"/>\n"),
       true,
       settings(true, true, true, "/var/dump/", "GET,POST", "*.php,/admin", {"*.php", "/admin"})},
      {"logpath already ends with /",
       Xml("<dump_data_collection bool=\"1\" logpath=\"/var/dump/\"/>\n"), true,
       settings(false, true, false, "/var/dump/", "", "", {})},
      {"only post_to_cloud: error line, cloud still on", Xml("<post_to_cloud bool=\"1\"/>\n"),
       false, settings(true, false, false, "", "", "", {})},
      {"flags only by the exact text 1",
       Xml("<post_to_cloud bool=\"true\"/>\n<dump_data_collection bool=\" 1\" logpath=\"d\"/>\n"
           "<dump_filter bool=\"01\" method=\"GET\"/>\n"),
       true, settings(false, false, false, "d/", "GET", "", {})},
      {"empty pieces stay patterns",
       Xml("<dump_data_collection bool=\"0\" logpath=\"\"/>\n<dump_filter bool=\"1\" "
           "url=\",a,\"/>\n"),
       true, settings(false, false, true, "", "", ",a,", {"", "a", ""})},
      {"filter element missing", Xml("<dump_data_collection bool=\"1\" logpath=\"d\"/>\n"), true,
       settings(false, true, false, "d/", "", "", {})},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the log down to this case's line, which the count below
    // relies on.
    TempDir dir;
    const std::string xml_path = dir.path() + "/dump.xml";
    if (c.file != "<none>") WriteFile(xml_path, c.file);
    const std::string log_path = dir.path() + "/dccdbrun2.log";
    DumpSettings got;
    // Without these leftovers the case with no file would pass even if ReadDumpSettings left its
    // output alone.
    got.post_to_cloud = true;  // replaced whole
    got.urlPatterns = {"stale"};
    {
      // The inner scope ends the log object before its file is read back.
      CRunLogFile log;
      log.Open(log_path);
      ReadDumpSettings(xml_path, &got, &log);
    }
    EXPECT_EQ(got.post_to_cloud, c.expected.post_to_cloud) << c.what;
    EXPECT_EQ(got.dump_data_collection, c.expected.dump_data_collection) << c.what;
    EXPECT_EQ(got.dump_filter, c.expected.dump_filter) << c.what;
    EXPECT_EQ(got.logpath, c.expected.logpath) << c.what;
    EXPECT_EQ(got.methodFilter, c.expected.methodFilter) << c.what;
    EXPECT_EQ(got.urlFilter, c.expected.urlFilter) << c.what;
    EXPECT_EQ(got.urlPatterns, c.expected.urlPatterns) << c.what;
    const std::string log = ReadFile(log_path);
    const std::string line = std::string(c.ok_line ? "read xml ok " : "read xml error ") + xml_path;
    // Only the tail of the line is searched for, since what stands before the four spaces is not
    // fixed here.
    EXPECT_NE(log.find("    " + line), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
  }
  EXPECT_EQ(DumpSettingsPath("/opt/halvex"), "/opt/halvex/config/other/dump.xml");
}

// A pattern need not cover the whole URL: "/admin" matches "/admin/login.php" because the pattern
// is used up first. A start later in the URL is tried only if the first bytes agreed. For "aab"
// and "ab" the first a matches, the second byte does not, and the retry at position 1 succeeds;
// "x/b" and "/b" differ at once and fail. "?" needs one byte, while "*" may stand for none.
TEST(MatchUrlPattern, WildcardsAndRestarts) {
  struct Case {
    const char* url;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"/index.php", "*.php", true},
      {"/index.php5", "*.php", true},  // a used-up pattern matches
      {"/index.asp", "*.php", false},
      {"/admin/login.php", "/admin", true},
      {"/admin", "admin", false},  // first bytes differ, no "*": no retry
      {"x/b", "/b", false},
      {"abxabc", "abc", true},  // retried from the next position once the first bytes agree
      {"aab", "ab", true},
      {"/a", "", true},  // an empty pattern matches every URL
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"", "a", false},
      {"/a", "/a**", true},
      {"/a", "/a*b", false},
      {"/ab", "/?b", true},
      {"/xyz/q.php", "/*/q.php", true},
      {"/xyz/q.PHP", "*.php", false},  // byte-exact
      {"\xd2\xb3/x", "\xd2\xb3*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchUrlPattern(c.url, c.pattern), c.match) << c.url << " ~ " << c.pattern;
  }
}

// Replacement is one underscore per byte, so a space and a two-byte GBK character give three.
// Slashes, backslashes and NUL are replaced as well. Dots stay inside a longer name, as in ".._x",
// but a name that is just "." or ".." is replaced whole, since those mean directories.
TEST(DumpFileName, PlainAddressesStayOthersCannotLeaveTheDirectory) {
  struct Case {
    std::string address;
    std::string name;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"fe80::1", "fe80::1"},
      {"host-a_b.example", "host-a_b.example"},
      {"", ""},
      {"../../etc/cron.d/x", ".._.._etc_cron.d_x"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "__"},
      {".", "_"},
      {"1.2.3.4\\x", "1.2.3.4_x"},
      {std::string("1.2\0x", 5), "1.2_x"},
      {"1.2.3.4 \xd2\xb3", "1.2.3.4___"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpFileName(c.address), c.name) << c.address;
  // The first address names the file and the second is used only when the first is empty; with
  // both empty just ".txt" remains. The directory is joined as given, without adding a slash, so
  // logpath has to end with one.
  EXPECT_EQ(DumpFilePath("/d/", "10.0.0.5", "1.2.3.4"), "/d/10.0.0.5.txt");
  EXPECT_EQ(DumpFilePath("/d/", "", "1.2.3.4"), "/d/1.2.3.4.txt");
  EXPECT_EQ(DumpFilePath("/d/", "", ""), "/d/.txt");
  EXPECT_EQ(DumpFilePath("", "..", ""), "__.txt");
}

// Each line feed gains a carriage return whatever byte stands before it, so text that already has
// CR LF ends up with two carriage returns.
TEST(DumpText, LineFeedsBecomeCarriageReturnLineFeed) {
  EXPECT_EQ(ToTextModeBytes("{\n}\n,\n"), "{\r\n}\r\n,\r\n");
  EXPECT_EQ(ToTextModeBytes("a\r\nb"), "a\r\r\nb");  // as a Windows text-mode stream writes it
  EXPECT_EQ(ToTextModeBytes(""), "");
}

// "%d-%02d-%02d %02d:%02d:%02d" of a four-digit year.
bool IsDumpTime(const std::string& text) {
  // A "d" stands for one digit and other characters must match exactly. The size check comes first
  // so that text[i] stays in range. Only the shape is tested: a month of 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  return true;
}

class DumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dump directory lies one level below the temporary one, so a file that escapes through
    // "../" lands where a test can look for it.
    logdir_ = dir_.path() + "/dumps";
    // WriteDump does not create a missing directory, so it has to exist beforehand.
    boost::filesystem::create_directories(logdir_);
    settings_.dump_data_collection = true;
    settings_.logpath = logdir_ + "/";
  }

  // The two flags go to WriteDump as arguments, apart from the flags in settings_. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void Dump(const std::string& record, bool to_file = true, bool to_cloud = false) {
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(record, request)) << record;
    WriteDump(settings_, &cloud_, record, request, to_file, to_cloud);
  }

  // The entries of a dump file, each parsed back (CR LF layout checked).
  std::vector<Json::Value> Entries(const std::string& name) {
    const std::string bytes = ReadFile(logdir_ + "/" + name);
    std::vector<Json::Value> entries;
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare line feed at " << i;
      }
      // Carriage returns are removed after the check, so the rest can be compared with the plain
      // line feeds of WriteStyledJson.
      if (bytes[i] != '\r') text.push_back(bytes[i]);
    }
    // The match begins at the closing brace of the entry itself, so only the comma line lies
    // between entries.
    const std::string separator = "}\n,\n";
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos;
         start = end + separator.size()) {
      Json::Value entry;
      // end is the position of the brace, so end + 1 includes it in the parsed range. For
      // "{\n}\n,\n" end is 2: bytes 0 to 2 are parsed, and the next search starts at 6, the end of
      // the text.
      EXPECT_TRUE(ParseJsonLenient(text.data() + start, text.data() + end + 1, &entry));
      // One byte more than was parsed, because the styled text ends with a line feed.
      EXPECT_EQ(text.substr(start, end + 2 - start), WriteStyledJson(entry)) << "styled layout";
      entries.push_back(entry);
    }
    // A cut-off entry or stray bytes at the end would leave start short of the size.
    EXPECT_EQ(start, text.size()) << "the file ends with a complete entry";
    return entries;
  }

  TempDir dir_;
  std::string logdir_;
  DumpSettings settings_;
  FakeCloudCenter cloud_;
};

// A peerip that is not empty names the file; the third record has an empty one and goes to the
// file of its ip.
TEST_F(DumpWriterTest, EntriesAreStyledRecordsWithDumptimeInCrLfLayout) {
  const std::string first =
      "{\"peerip\":\"10.0.0.5\",\"url\":\"/a\",\"user\":\"\xd5\xc5\",\"extra\":{\"n\":1}}";
  Dump(first);
  Dump("{\"peerip\":\"10.0.0.5\",\"url\":\"/b\"}");
  Dump("{\"peerip\":\"\",\"ip\":\"1.2.3.4\",\"url\":\"/c\"}");

  std::vector<std::string> names = coll_test::ListDir(logdir_);
  // Directory order is not fixed. Once sorted, "1.2.3.4.txt" comes first because "." is below "0".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.2.3.4.txt", "10.0.0.5.txt"}));

  const std::vector<Json::Value> entries = Entries("10.0.0.5.txt");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["url"].asString(), "/a");
  EXPECT_EQ(entries[1]["url"].asString(), "/b");
  EXPECT_EQ(entries[0]["user"].asString(), "\xd5\xc5") << "GBK bytes kept";
  EXPECT_EQ(entries[0]["extra"]["n"].asInt(), 1) << "members the writer does not know are kept";
  // The record has no ip; looking up a missing name in a non-const Json::Value inserts a null,
  // which is then written out. The entries here are const, so this check adds nothing itself.
  EXPECT_TRUE(entries[0].isMember("ip") && entries[0]["ip"].isNull())
      << "looked-up member added as null";
  EXPECT_FALSE(entries[0].isMember("method")) << "method is looked up only with the filter";
  EXPECT_TRUE(IsDumpTime(entries[0]["dumptime"].asString())) << entries[0]["dumptime"].asString();
  // Looks at the raw bytes, since the parsed value does not show how they were written in the
  // file.
  EXPECT_NE(ReadFile(logdir_ + "/10.0.0.5.txt").find("\"\xd5\xc5\""), std::string::npos);
  EXPECT_EQ(Entries("1.2.3.4.txt").size(), 1u);
  EXPECT_TRUE(cloud_.texts().empty()) << "the file flag alone sends nothing";
}

TEST_F(DumpWriterTest, DumptimeOfTheRecordIsReplaced) {
  Dump(R"({"ip":"1.2.3.4","dumptime":"old"})");
  const auto entries = Entries("1.2.3.4.txt");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0]["dumptime"].asString(), "old");
}

TEST_F(DumpWriterTest, FilesAreCreatedOwnerAndGroupOnly) {
  // With the mask cleared the mode shows as it was requested. Under a mask of 027 a file asked for
  // with 0666 would also come out as 0640 and the check would prove nothing.
  const mode_t old_mask = umask(0);
  Dump(R"({"ip":"1.2.3.4","cookie":"session=secret"})");
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat((logdir_ + "/1.2.3.4.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DumpWriterTest, HostileAddressStillDumpsButOnlyInsideTheDirectory) {
  // Where "../x" would land if it were copied into the path unchanged.
  const std::string outside = dir_.path() + "/x.txt";
  Dump(R"({"peerip":"../x","url":"/a"})");
  Dump(R"({"peerip":"..","url":"/b"})");
  EXPECT_FALSE(coll_test::Exists(outside));
  EXPECT_FALSE(coll_test::Exists(dir_.path() + "/.txt"));
  std::vector<std::string> names = coll_test::ListDir(logdir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".._x.txt", "__.txt"}));
  ASSERT_EQ(Entries(".._x.txt").size(), 1u);
  EXPECT_EQ(Entries(".._x.txt")[0]["peerip"].asString(), "../x") << "the entry keeps the address";
}

TEST_F(DumpWriterTest, MissingDirectoryLosesOnlyThatEntry) {
  DumpSettings good = settings_;
  // Only the file step can fail here, as the cloud flag is on too and must still take effect.
  settings_.logpath = dir_.path() + "/missing/";
  Dump(R"({"ip":"1.2.3.4","url":"/lost"})", true, true);
  EXPECT_FALSE(coll_test::Exists(dir_.path() + "/missing"));
  EXPECT_EQ(cloud_.texts().size(), 1u) << "sending to the cloud still happens";
  // Going on with the same cloud and a good directory shows that the failed write does not stop
  // later ones.
  settings_ = good;
  Dump(R"({"ip":"1.2.3.4","url":"/kept"})");
  const auto entries = Entries("1.2.3.4.txt");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["url"].asString(), "/kept");
}

// Both filters must pass: in the last case GET is accepted, but "/i.asp" fails "*.php". Among the
// URL patterns one match is enough, and an empty method filter or pattern list lets the record
// through. The method is looked for inside the filter text, which is why an empty method is found
// in "GET,POST".
TEST_F(DumpWriterTest, FiltersDecideForFileAndCloudAlike) {
  struct Case {
    const char* what;
    std::string methodFilter;
    std::vector<std::string> patterns;
    std::string record;
    bool dumped;
  };
  const Case cases[] = {
      {"GET passes", "GET,POST", {}, R"({"ip":"a","method":"GET","url":"/x"})", true},
      {"POST passes", "GET,POST", {}, R"({"ip":"a","method":"POST","url":"/x"})", true},
      {"PUT is skipped", "GET,POST", {}, R"({"ip":"a","method":"PUT","url":"/x"})", false},
      {"empty method always occurs", "GET,POST", {}, R"({"ip":"a","url":"/x"})", true},
      {"no method filter", "", {}, R"({"ip":"a","method":"PUT","url":"/x"})", true},
      {"url matches a later pattern",
       "",
       {"/admin", "*.php"},
       R"({"ip":"a","url":"/i.php"})",
       true},
      {"url matches no pattern", "", {"/admin", "*.php"}, R"({"ip":"a","url":"/i.asp"})", false},
      {"empty pattern matches all", "", {"/admin", ""}, R"({"ip":"a","url":"/i.asp"})", true},
      {"both filters", "GET", {"*.php"}, R"({"ip":"a","method":"GET","url":"/i.asp"})", false},
  };
  settings_.dump_filter = true;
  for (const Case& c : cases) {
    // The cases share the address "a", so a file left by an earlier one would make a skipped
    // record look dumped and add to the entry count.
    boost::filesystem::remove(logdir_ + "/a.txt");
    FakeCloudCenter cloud;
    settings_.methodFilter = c.methodFilter;
    // urlFilter stays empty here: the decision rests on the list of patterns, not on the text it
    // is cut from.
    settings_.urlPatterns = c.patterns;
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(c.record, request));
    WriteDump(settings_, &cloud, c.record, request, true, true);
    EXPECT_EQ(coll_test::Exists(logdir_ + "/a.txt"), c.dumped) << c.what;
    EXPECT_EQ(cloud.texts().size(), c.dumped ? 1u : 0u) << c.what;
    if (c.dumped) {
      const auto entries = Entries("a.txt");
      ASSERT_EQ(entries.size(), 1u);
      // With the filter on, method and url are looked up as well, so they appear even in the entry
      // whose record has no method.
      EXPECT_TRUE(entries[0].isMember("method") && entries[0].isMember("url") &&
                  entries[0].isMember("peerip"))
          << c.what << ": looked-up members are present";
    }
  }
}

// With the cloud flag the dump report goes out as the collection event's
// "operationExtra"; "from" holds the method only while the filter is on.
TEST_F(DumpWriterTest, CloudFlagSendsTheDumpReport) {
  struct Case {
    bool filter;
    std::string from;
  };
  const Case cases[] = {{false, ""}, {true, "POST"}};
  for (const Case& c : cases) {
    FakeCloudCenter cloud;
    settings_.dump_filter = c.filter;
    const std::string record = R"({"ip":"b","method":"POST","url":"/x","query":"a=1"})";
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(record, request));
    // The arguments decide, not the settings: dump_data_collection is on and post_to_cloud is off,
    // yet the record goes to the cloud and not to a file.
    WriteDump(settings_, &cloud, record, request, false, true);
    EXPECT_FALSE(coll_test::Exists(logdir_ + "/b.txt")) << "no file without the file flag";
    ASSERT_EQ(cloud.texts().size(), 1u);
    Json::Value event;
    const std::string text = cloud.texts()[0];
    ASSERT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &event));
    const std::string extra = event["operationExtra"].asString();
    EXPECT_EQ(extra, BuildDumpReport(c.from));
    Json::Value report;
    // operationExtra is a string that itself holds JSON text, so it needs a second parse.
    ASSERT_TRUE(ParseJsonLenient(extra.data(), extra.data() + extra.size(), &report));
    EXPECT_EQ(report["ArrayCount"].asInt(), 1);
    EXPECT_EQ(report["QuestionableValue"].asInt(), 0);
    EXPECT_EQ(report["Array"][0]["from"].asString(), c.from);
    EXPECT_EQ(report["Array"][0]["type"].asString(), "dump");
    EXPECT_EQ(report["Array"][0]["key"].asString(), "");
    EXPECT_EQ(report["Array"][0]["why"].asString(), "");
    EXPECT_EQ(event["http"]["queryString"].asString(), "a=1");
  }
}

// Two agent processes dumping records of the same address: each entry is
// written as one block, so the file holds every entry whole.
TEST_F(DumpWriterTest, TwoProcessesAppendWholeEntriesToOneFile) {
  constexpr int kEntries = 200;
  const std::string padding(3000, 'p');  // entries well above a pipe buffer's atomic size
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      FakeCloudCenter cloud;
      for (int i = 0; i < kEntries; ++i) {
        const std::string record = "{\"ip\":\"9.9.9.9\",\"writer\":\"" + std::to_string(w) +
                                   "\",\"n\":\"" + std::to_string(i) + "\",\"pad\":\"" + padding +
                                   "\"}";
        CollectionRequest request;
        // _exit ends the child at once, without returning into gtest or running the fixture's
        // cleanup in a second process. The parent learns of a failure only through the exit
        // status, so no assertion is used here.
        if (!ParseRecord(record, request)) _exit(2);
        WriteDump(settings_, &cloud, record, request, true, false);
      }
      _exit(0);
    }
  }
  // Both writers must have finished before the file is read, or its last entry might be
  // incomplete.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<Json::Value> entries = Entries("9.9.9.9.txt");
  ASSERT_EQ(entries.size(), 2u * kEntries);
  // Holds the next number expected from each writer. The two may interleave freely, but each one's
  // own entries must come in rising order.
  int next[2] = {0, 0};
  for (const Json::Value& entry : entries) {
    const int w = std::stoi(entry["writer"].asString());
    // w indexes next, so it is checked before use.
    ASSERT_TRUE(w == 0 || w == 1);
    EXPECT_EQ(entry["n"].asString(), std::to_string(next[w]++)) << "each writer's entries in order";
    EXPECT_EQ(entry["pad"].asString(), padding);
  }
}

// The request stays empty, so the refusal comes from the text, which WriteDump parses itself. The
// last text is valid JSON, but its ip is a number.
TEST_F(DumpWriterTest, UnparsableTextIsNeitherDumpedNorSent) {
  CollectionRequest request;
  for (const std::string text : {"{\"ip\":\"a\"", "[1]", "\"ip\"", "{\"ip\":7}"}) {
    WriteDump(settings_, &cloud_, text, request, true, true);
  }
  EXPECT_TRUE(coll_test::ListDir(logdir_).empty());
  EXPECT_TRUE(cloud_.texts().empty());
}

}  // namespace
