// login-feed's parsing throughput on a generated auth log of a million lines
// of mixed sshd traffic (logins, password guessing from many addresses with
// and without valid user names, slow guessers, session noise, other
// programs), side by side in one run with fail2ban's own matcher on the same
// file (`fail2ban-regex -o row FILE sshd`, run once), and the set of
// offending addresses each finds: login-feed's attacks, and for fail2ban the
// addresses with 5 matches within 600 s (its default maxretry and findtime,
// the same as login-feed's defaults). Apart: the tracker's memory with
// 100,000 addresses.
//
// The log is written to $LOGIN_BENCH_LOG (default /tmp/login_feed_bench.log)
// and removed afterwards.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/common/file_follower.h"
#include "feeds/login/brute_force_tracker.h"
#include "feeds/login/login_records.h"
#include "feeds/login/sshd_logins.h"

namespace {

// Generates one synthetic sshd log and measures how login-feed and fail2ban handle it. Log()
// builds it on first use and keeps it twice: in memory for BM_LoginFeedLines, on disk for
// BM_LoginFeedFile and BM_Fail2banRegex. The benchmarks also share OurOffenders(), which
// BM_LoginFeedFile fills in normal mode and BM_Fail2banRegex compares with its own result, filling
// it itself when it is empty. BM_ClassCoverage writes a small file of its own, and
// BM_TrackerMemory100k drives the tracker directly without a log. main removes the shared log only
// after the benchmarks have run.
constexpr size_t kLines = 1000000;
// Start of the generated clock, base of the tracker benchmark's failure times, and the value
// passed with each line to AddLine.
constexpr int64_t kStart = 1798012800;  // 2026-12-23 00:00:00 UTC

// The file at path holds the same lines as the vector, each with a newline added, so the in-memory
// and file benchmarks work on equal input.
struct GeneratedLog {
  std::string path;
  std::vector<std::string> lines;
};

std::string Address(std::mt19937& random, int pool) {
  // Attackers from documentation and private ranges, a few IPv6.
  if (pool % 7 == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x::%x", static_cast<unsigned>(pool & 0xffff),
                  static_cast<unsigned>(1 + random() % 0xfff));
    return text;
  }
  return "10." + std::to_string((pool >> 8) & 255) + "." + std::to_string(pool & 255) + "." +
         std::to_string(1 + pool % 250);
}

// A day of sshd traffic, one line at a time, in time order.
const GeneratedLog& Log() {
  // A function-local static: the lambda runs on the first call only, and later calls return the
  // same log. Benchmarks call Log() before their timed loop, so the generation is not measured.
  static GeneratedLog log = [] {
    GeneratedLog made;
    const char* path = std::getenv("LOGIN_BENCH_LOG");
    made.path = path != nullptr ? path : "/tmp/login_feed_bench.log";
    // The fixed seed makes one build generate the same traffic on each run, so results can be
    // compared between runs.
    std::mt19937 random(4711);
    struct Guesser {
      std::string address;
      int attempts;
      // New guessers start with 0 here, so their first attempt is due as soon as they are picked.
      int64_t next;  // earliest time of its next attempt
      int64_t gap;
      bool valid_user;
    };
    std::vector<Guesser> fast, slow;
    int next_pool = 1;
    const char* users[] = {"admin", "test", "oracle", "ubuntu", "pi", "a b", "", "user1", "git"};
    int64_t now_ms = kStart * 1000;
    // Formats the classic syslog prefix, which has no year. gmtime_r keeps the text independent of
    // the machine's time zone.
    auto stamp = [&](int64_t seconds) {
      time_t t = static_cast<time_t>(seconds);
      struct tm tm;
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%b %e %H:%M:%S", &tm);
      return std::string(text) + " web1 ";
    };
    // Takes its time from now_ms, which only the main loop advances, so the lines of one attempt
    // or session carry the same second.
    auto emit = [&](const std::string& program, int pid, const std::string& message) {
      made.lines.push_back(stamp(now_ms / 1000) + program + "[" + std::to_string(pid) +
                           "]: " + message);
    };
    // One guess on one connection: its lines share a pid and a port. A valid user gives two lines
    // and an unknown one three, of which both "Invalid user" and "Failed password" name the
    // address. The caller must check that the attempt is due, and must drop the guesser once
    // attempts reaches 0.
    auto attempt = [&](Guesser& g) {
      const int port = 30000 + random() % 30000;
      const int pid = 1000 + random() % 60000;
      const std::string p = " port " + std::to_string(port);
      if (g.valid_user) {
        emit("sshd", pid, "Failed password for root from " + g.address + p + " ssh2");
        emit("sshd", pid,
             "Connection closed by authenticating user root " + g.address + p + " [preauth]");
      } else {
        // The element count comes from the array itself, so a name added to users is picked up
        // here. The name "a b" makes the parsers cope with a space inside a user name.
        const std::string user = users[random() % (sizeof users / sizeof *users)];
        emit("sshd", pid, "Invalid user " + user + " from " + g.address + p);
        emit("sshd", pid,
             "Failed password for invalid user " + user + " from " + g.address + p + " ssh2");
        emit("sshd", pid,
             "Connection closed by invalid user " + user + " " + g.address + p + " [preauth]");
      }
      --g.attempts;
      g.next = now_ms / 1000 + g.gap;
    };
    // Each turn moves the clock by 0 to 159 ms and then picks a kind of traffic by percentage: 45
    // fast guessers, 10 slow guessers, 25 people, 10 cron, 5 logind and 5 bare closed connections.
    // A turn whose guesser is not yet due adds no line, but its time still passes.
    while (made.lines.size() < kLines) {
      now_ms += random() % 160;
      const int64_t now = now_ms / 1000;
      const unsigned kind = random() % 100;
      if (kind < 45) {
        // Fast guessers: 8 to 40 attempts, some seconds apart.
        // None starts near the end, so that every burst is complete: a
        // matcher counting two matches per guess of an unknown user would
        // otherwise call a guesser cut off after three guesses an attacker.
        if (fast.size() < 40 && made.lines.size() < kLines - 20000) {
          // At most one guesser joins per turn. The braces evaluate their values from left to
          // right, so the draws happen in a fixed order: address, attempts (8 to 40), gap (2 to 31
          // s), and a valid user in one case of three.
          fast.push_back({Address(random, next_pool++), 8 + static_cast<int>(random() % 33), 0,
                          2 + static_cast<int64_t>(random() % 30), random() % 3 == 0});
        }
        // Once no new guessers start, the list can run empty, and the modulo below would then
        // divide by zero.
        if (fast.empty()) continue;
        // The reference is taken after the push_back above, which may move the elements.
        Guesser& g = fast[random() % fast.size()];
        if (g.next <= now) attempt(g);
        if (g.attempts <= 0) {
          // Removes a finished guesser in constant time by overwriting it with the last one; the
          // order of the list does not matter because picks are random.
          g = fast.back();
          fast.pop_back();
        }
      } else if (kind < 55) {
        // Slow guessers: an attempt every 11 minutes or more, never five in
        // any ten minutes.
        if (slow.size() < 200)
          slow.push_back({Address(random, next_pool++), 3 + static_cast<int>(random() % 6), 0,
                          660 + static_cast<int64_t>(random() % 600), random() % 2 == 0});
        Guesser& g = slow[random() % slow.size()];
        if (g.next <= now) attempt(g);
        if (g.attempts <= 0) {
          g = slow.back();
          slow.pop_back();
        }
      } else if (kind < 80) {
        // People: now and then a mistyped password, then a login, a session.
        // From a million addresses: one address rarely logs in twice within
        // ten minutes.
        const std::string address = "172." + std::to_string(16 + random() % 16) + "." +
                                    std::to_string(random() % 256) + "." +
                                    std::to_string(1 + random() % 254);
        const std::string p = " port " + std::to_string(30000 + random() % 30000);
        const int pid = 1000 + random() % 60000;
        const std::string user = "staff" + std::to_string(random() % 50);
        // One login in five is preceded by a single failure, which a detector should see but not
        // take for an attack on its own.
        if (random() % 5 == 0)
          emit("sshd", pid, "Failed password for " + user + " from " + address + p + " ssh2");
        if (random() % 2 == 0) {
          emit("sshd", pid,
               "Accepted publickey for " + user + " from " + address + p +
                   " ssh2: ED25519 SHA256:Qm9vZ2xlIGlzIG5vdCBhIGtleSwgdGhpcyBpcyBhIGJlbmNo");
        } else {
          emit("sshd", pid, "Accepted password for " + user + " from " + address + p + " ssh2");
        }
        emit("sshd", pid,
             "pam_unix(sshd:session): session opened for user " + user + "(uid=1000) by (uid=0)");
        emit("sshd", pid, "Received disconnect from " + address + p + ":11: disconnected by user");
        emit("sshd", pid, "Disconnected from user " + user + " " + address + p);
        emit("sshd", pid, "pam_unix(sshd:session): session closed for user " + user);
      } else if (kind < 90) {
        emit("CRON", 2000 + random() % 1000,
             "pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)");
      } else if (kind < 95) {
        emit("systemd-logind", 512,
             "New session " + std::to_string(random() % 100000) + " of user staff" +
                 std::to_string(random() % 50) + ".");
      } else {
        emit("sshd", 1000 + random() % 60000,
             "Connection closed by 198.51.100." + std::to_string(random() % 256) + " port " +
                 std::to_string(30000 + random() % 30000) + " [preauth]");
      }
    }
    // A turn adds up to six lines (a failed login, then a full session), so the loop can end with
    // as many as 1,000,005; the surplus is cut to keep the line count exact.
    made.lines.resize(kLines);
    // The stream is closed when the lambda returns, so the file is complete before a benchmark
    // opens it.
    std::ofstream out(made.path, std::ios::binary);
    for (const std::string& line : made.lines) out << line << '\n';
    return made;
  }();
  return log;
}

// 5 failures in 600 s; the mode from the benchmark's argument (0 normal,
// 1 ddos, 2 aggressive).
login_feed::LoginSettings Settings(int64_t mode = 0) {
  // Only the mode is set; the failure count and the window stay at the defaults of LoginSettings,
  // which the comparison with fail2ban's 5 in 600 s depends on.
  login_feed::LoginSettings settings;
  settings.mode = static_cast<login_feed::DetectionMode>(mode);
  return settings;
}

// Indexed by the benchmark argument that Settings() casts to DetectionMode, so the order here must
// match that enum or the two programs would run in different modes.
const char* kFail2banModes[] = {"normal", "ddos", "aggressive"};

// Being a set, it absorbs the repeats that arise when the library runs a benchmark function
// several times.
std::set<std::string>& OurOffenders() {
  static std::set<std::string> offenders;
  return offenders;
}

// The attack records' addresses.
void CollectOffenders(const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    if (record.find("\"eventId\":1048582") == std::string::npos) continue;
    const size_t begin = record.find("\"ip\":\"") + 6;
    OurOffenders().insert(record.substr(begin, record.find('"', begin) - begin));
  }
}

// Lines from memory through the whole step: split, parse, records, tracker.
void BM_LoginFeedLines(benchmark::State& state) {
  const GeneratedLog& log = Log();
  std::vector<std::string> records;
  for (auto _ : state) {
    // A new parser for each iteration, so that failures counted in one pass over the log do not
    // carry over into the next.
    login_feed::SshdLogins logins(Settings(state.range(0)));
    for (const std::string& line : log.lines) {
      // Clearing keeps the vector's capacity, so the loop does not allocate it anew for each line.
      records.clear();
      logins.AddLine(line, kStart, &records);
      benchmark::DoNotOptimize(records.data());
    }
    state.counters["attacks"] = static_cast<double>(logins.counters().attacks);
  }
  state.SetItemsProcessed(state.iterations() * log.lines.size());
}
BENCHMARK(BM_LoginFeedLines)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

// The same from the file, through the follower, as login-feed --once reads it.
void BM_LoginFeedFile(benchmark::State& state) {
  const GeneratedLog& log = Log();
  std::vector<std::string> records, all;
  for (auto _ : state) {
    login_feed::SshdLogins logins(Settings(state.range(0)));
    feeds::FileFollower follower(log.path, {});
    // Keeps the attacks of the last iteration only; otherwise the list would grow with the
    // iteration count.
    all.clear();
    // Polls until a call returns nothing more; the work is done in the callback, so the loop body
    // is empty.
    while (follower.Poll([&](std::string_view line) {
      records.clear();
      logins.AddLine(line, kStart, &records);
      for (std::string& record : records) {
        // Compares the first 20 characters, up to the quote after the comma, so a longer number
        // that begins with the same digits does not match. It relies on eventId being the first
        // field of a record.
        if (record.compare(0, 20, "{\"eventId\":1048582,\"") == 0) all.push_back(record);
      }
    }) > 0) {
    }
    state.counters["attacks"] = static_cast<double>(logins.counters().attacks);
  }
  // Done outside the timed loop, and for normal mode only, because that is the mode in which
  // BM_Fail2banRegex compares the two sets.
  if (state.range(0) == 0) CollectOffenders(all);
  state.counters["offenders"] = static_cast<double>(OurOffenders().size());
  state.SetItemsProcessed(state.iterations() * log.lines.size());
}
BENCHMARK(BM_LoginFeedFile)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

// fail2ban's matcher on the same file, once (it takes tens of seconds).
void BM_Fail2banRegex(benchmark::State& state) {
  const GeneratedLog& log = Log();
  std::string output;
  // RUSAGE_CHILDREN adds up the children waited for so far, including those of earlier runs, so
  // this value is subtracted later.
  struct rusage before;
  ::getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state) {
    output.clear();
    // Standard error is discarded, so the output read below consists of what the command prints to
    // standard output.
    const std::string command = "fail2ban-regex -o row '" + log.path +
                                "' 'sshd[mode=" + kFail2banModes[state.range(0)] + "]' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("fail2ban-regex cannot be started (Debian package fail2ban)");
      return;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the child, which is what makes its processor time appear in
    // RUSAGE_CHILDREN. A command the shell cannot find also shows up here, as a non-zero status,
    // since popen itself succeeds once the shell starts.
    if (::pclose(pipe) != 0) {
      state.SkipWithError("fail2ban-regex failed");
      return;
    }
  }
  // Its processor time too: on a shared machine wall-clock time also counts
  // the time it waited for a processor.
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  // User plus system time, as a difference. The microsecond part may be negative and still comes
  // out right: from 10.9 s to 52.1 s gives 42 whole seconds and -800000 microseconds, so 41.2 s.
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec - before.ru_utime.tv_sec -
                     before.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec - before.ru_utime.tv_usec -
                      before.ru_stime.tv_usec) /
                         1e6;
  state.counters["child_cpu_s"] = cpu;
  state.counters["lines_per_cpu_s"] = static_cast<double>(log.lines.size()) / cpu;
  state.SetItemsProcessed(state.iterations() * log.lines.size());
  // Rows: ['ADDR',\tTIME,\t{...}],  -> 5 within 600 s makes an offender.
  std::map<std::string, std::vector<double>> times;
  std::istringstream rows(output);
  std::string row;
  size_t matches = 0;
  while (std::getline(rows, row)) {
    // Lines that do not begin like a row, such as headings or blank lines, are skipped.
    if (row.compare(0, 2, "['") != 0) continue;
    const size_t end = row.find('\'', 2);
    if (end == std::string::npos) continue;
    times[row.substr(2, end - 2)].push_back(std::atof(row.c_str() + end + 3));
    ++matches;
  }
  std::set<std::string> offenders;
  for (auto& [address, list] : times) {
    // Slides a window of five matches over the times, which are in file order and so ascending.
    // Matches at 0, 100, 200, 300 and 599 s make an offender, while a last one at 600 s does not.
    // Addresses with fewer than five matches never enter the loop.
    for (size_t i = 4; i < list.size(); ++i) {
      if (list[i] - list[i - 4] < 600) {
        offenders.insert(address);
        break;
      }
    }
  }
  if (state.range(0) != 0) {
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["offenders"] = static_cast<double>(offenders.size());
    return;
  }
  // login-feed's offenders of the same file, to compare.
  if (OurOffenders().empty()) {
    login_feed::SshdLogins logins(Settings());
    std::vector<std::string> records;
    for (const std::string& line : log.lines) logins.AddLine(line, kStart, &records);
    CollectOffenders(records);
  }
  // The difference is taken in both directions. The addresses go to standard error, which keeps
  // them out of the results on standard output.
  size_t only_ours = 0, only_theirs = 0;
  for (const std::string& a : OurOffenders()) {
    if (offenders.count(a) != 0) continue;
    ++only_ours;
    std::fprintf(stderr, "offender of login-feed only: %s\n", a.c_str());
  }
  for (const std::string& a : offenders) {
    if (OurOffenders().count(a) != 0) continue;
    ++only_theirs;
    std::fprintf(stderr, "offender of fail2ban only: %s\n", a.c_str());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["offenders"] = static_cast<double>(offenders.size());
  state.counters["only_login_feed"] = static_cast<double>(only_ours);
  state.counters["only_fail2ban"] = static_cast<double>(only_theirs);
}
// Wall-clock time: the work is in the child process.
BENCHMARK(BM_Fail2banRegex)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

// Thirty classes of sshd attack lines, six lines each (each its own
// connection), each class from its own address: which classes each mode
// counts toward an attack, login-feed's beside fail2ban's (a class counts
// for fail2ban when its filter matches its lines in that mode).
struct AttackClass {
  const char* name;
  std::vector<std::string> lines;  // one connection's lines; ADDR, PORT, PID replaced
};

// The position in this vector is the class's number: BM_ClassCoverage derives the address from it
// and uses it to look up the name for the table.
const std::vector<AttackClass>& AttackClasses() {
  static const std::vector<AttackClass> classes = {
      {"failed password", {"Failed password for root from ADDR port PORT ssh2"}},
      {"failed password, invalid user",
       {"Failed password for invalid user admin from ADDR port PORT ssh2"}},
      {"failed keyboard-interactive",
       {"Failed keyboard-interactive/pam for root from ADDR port PORT ssh2"}},
      {"failed publickey", {"Failed publickey for git from ADDR port PORT ssh2: RSA SHA256:x"}},
      {"failed publickey, invalid user",
       {"Failed publickey for invalid user git from ADDR port PORT ssh2: RSA SHA256:x"}},
      {"invalid user alone", {"Invalid user oracle from ADDR port PORT"}},
      {"failed none, invalid user",
       {"Failed none for invalid user guest from ADDR port PORT ssh2"}},
      {"maximum attempts",
       {"error: maximum authentication attempts exceeded for root from ADDR port PORT ssh2 "
        "[preauth]"}},
      {"too many authentication failures (OpenSSH 9)",
       {"Disconnecting authenticating user root ADDR port PORT: Too many authentication "
        "failures [preauth]"}},
      {"PAM authentication failure",
       {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        "rhost=ADDR  user=root"}},
      {"PAM error", {"error: PAM: Authentication failure for root from ADDR"}},
      {"root login refused", {"ROOT LOGIN REFUSED FROM ADDR port PORT"}},
      {"not allowed because", {"User root from ADDR not allowed because not listed in AllowUsers"}},
      {"change of username",
       {"Disconnecting invalid user admin ADDR port PORT: Change of username or service not "
        "allowed: (admin,ssh-connection) -> (root,ssh-connection) [preauth]"}},
      {"auth fail disconnect",
       {"Received disconnect from ADDR port PORT:3: com.jcraft.jsch.JSchException: Auth fail "
        "[preauth]"}},
      {"no supported authentication methods",
       {"Received disconnect from ADDR port PORT:14: No supported authentication methods "
        "available [preauth]"}},
      {"banner exchange", {"banner exchange: Connection from ADDR port PORT: invalid format"}},
      {"kex_exchange_identification",
       {"error: kex_exchange_identification: Connection closed by remote host",
        "Connection closed by ADDR port PORT"}},
      {"no identification string", {"Did not receive identification string from ADDR port PORT"}},
      {"bad protocol version",
       {"Bad protocol version identification 'GET / HTTP/1.1' from ADDR port PORT"}},
      {"no matching key exchange",
       {"Unable to negotiate with ADDR port PORT: no matching key exchange method found. Their "
        "offer: diffie-hellman-group1-sha1 [preauth]"}},
      {"no matching host key type",
       {"Unable to negotiate with ADDR port PORT: no matching host key type found. Their offer: "
        "ssh-dss [preauth]"}},
      {"tcpwrappers refused", {"refused connect from ADDR (ADDR)"}},
      {"closed by authenticating user",
       {"Connection closed by authenticating user root ADDR port PORT [preauth]"}},
      {"closed by invalid user",
       {"Connection closed by invalid user admin ADDR port PORT [preauth]"}},
      {"reset by authenticating user",
       {"Connection reset by authenticating user root ADDR port PORT [preauth]"}},
      {"reset by invalid user",
       {"Connection reset by invalid user admin ADDR port PORT [preauth]"}},
      {"disconnected authenticating user",
       {"Disconnected from authenticating user root ADDR port PORT [preauth]"}},
      {"disconnected invalid user",
       {"Disconnected from invalid user admin ADDR port PORT [preauth]"}},
      {"closed before the banner", {"Connection closed by ADDR port PORT [preauth]"}},
  };
  return classes;
}

// Replaces each occurrence, as in "refused connect from ADDR (ADDR)". The search resumes behind
// the inserted text, so a replacement that contains the searched word cannot cause an endless
// loop. The searched word must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void BM_ClassCoverage(benchmark::State& state) {
  const auto& classes = AttackClasses();
  std::vector<std::string> lines;
  std::map<std::string, size_t> class_of;  // address -> class
  int pid = 3000, port = 40000;
  for (size_t c = 0; c < classes.size(); ++c) {
    // Class 0 gets .10 and class 29 gets .39. The substring search below needs addresses of equal
    // length: from 91 classes on, .100 would also match .10.
    const std::string address = "198.51.100." + std::to_string(10 + c);
    class_of[address] = c;
    // Six connections per class, one more than the default threshold of five. pid and port run on
    // across classes, so no two connections share them.
    for (int k = 0; k < 6; ++k, ++pid, ++port) {
      for (const std::string& line : classes[c].lines)
        lines.push_back("Jan  3 10:00:" + std::string(k < 10 ? "0" : "") + std::to_string(k) +
                        " web1 sshd[" + std::to_string(pid) + "]: " +
                        Replace(Replace(line, "ADDR", address), "PORT", std::to_string(port)));
    }
  }
  // Calling Log() for its path also generates the big log if this benchmark is the first to need
  // it.
  const std::string path = Log().path + ".classes";
  {
    // The inner block closes the stream, so the file is complete before fail2ban-regex opens it.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
  }
  // Class numbers, so a class counts once however many of its lines match; one counted line is
  // enough.
  std::set<size_t> ours, theirs;
  for (auto _ : state) {
    login_feed::SshdLogins logins(Settings(state.range(0)));
    std::vector<std::string> records;
    for (const std::string& line : lines) {
      const login_feed::LineOutcome outcome = logins.AddLine(line, kStart, &records);
      if (outcome.verdict != login_feed::Verdict::kCounted) continue;
      // The addresses are 198.51.100.10 to .39: none is a prefix of another.
      for (const auto& [address, c] : class_of)
        if (line.find(address) != std::string::npos) ours.insert(c);
    }
  }
  // Runs after the timed loop, so the reported time covers login-feed alone.
  const std::string command = "fail2ban-regex -o row '" + path +
                              "' 'sshd[mode=" + kFail2banModes[state.range(0)] + "]' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the command yields no rows, theirs stays empty and the fail2ban column reads "no" for each
  // class.
  if (pipe != nullptr) {
    char buffer[4096];
    // A row longer than the buffer arrives in pieces. The address is in the first piece, and later
    // pieces are dropped unless they too begin like a row.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      if (std::strncmp(buffer, "['", 2) != 0) continue;
      const char* end = std::strchr(buffer + 2, '\'');
      if (end == nullptr) continue;
      auto found = class_of.find(std::string(buffer + 2, static_cast<size_t>(end - buffer - 2)));
      if (found != class_of.end()) theirs.insert(found->second);
    }
    ::pclose(pipe);
  }
  std::remove(path.c_str());
  size_t only_theirs = 0;
  for (size_t c = 0; c < classes.size(); ++c) {
    const bool a = ours.count(c) != 0, b = theirs.count(c) != 0;
    if (b && !a) ++only_theirs;
    std::fprintf(stderr, "%-10s %-46s login-feed %-3s fail2ban %s\n",
                 kFail2banModes[state.range(0)], classes[c].name, a ? "yes" : "no",
                 b ? "yes" : "no");
  }
  state.counters["classes"] = static_cast<double>(classes.size());
  state.counters["login_feed"] = static_cast<double>(ours.size());
  state.counters["fail2ban"] = static_cast<double>(theirs.size());
  state.counters["only_fail2ban"] = static_cast<double>(only_theirs);
}
BENCHMARK(BM_ClassCoverage)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap taken by the tracker holding 100,000 addresses, each with four
// failures in its window (one short of an attack): the bound's worst case.
void BM_TrackerMemory100k(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    // Created on the heap between the two readings, so the tracker object itself is part of the
    // measured size.
    auto* tracker = new login_feed::BruteForceTracker(login_feed::TrackerSettings{});
    login_feed::Attack attack;
    for (int i = 0; i < 100000; ++i) {
      char address[64];
      // One address in ten is IPv6. Both forms spread the bits of i over their parts, so the
      // addresses are distinct: 99999 becomes 10.1.134.159.
      if (i % 10 == 0) {
        std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", static_cast<unsigned>(i >> 16),
                      static_cast<unsigned>(i & 0xffff));
      } else {
        std::snprintf(address, sizeof address, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
      }
      for (int k = 0; k < 4; ++k) tracker->AddFailure(address, kStart + k, true, &attack);
    }
    const size_t after = mallinfo2().uordblks;
    // Shows how many addresses the tracker really holds; read it beside bytes_per_address, which
    // divides by a fixed 100,000.
    state.counters["tracked"] = static_cast<double>(tracker->tracked());
    state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["bytes_per_address"] = static_cast<double>(after - before) / 100000;
    delete tracker;
  }
}
BENCHMARK(BM_TrackerMemory100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Written out instead of using the library's ready-made main, because the log has to be removed
// once the last benchmark has finished with it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(Log().path.c_str());
  return 0;
}
