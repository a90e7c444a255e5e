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

constexpr size_t kLines = 1000000;
constexpr int64_t kStart = 1798012800;  // 2026-12-23 00:00:00 UTC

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
  static GeneratedLog log = [] {
    GeneratedLog made;
    const char* path = std::getenv("LOGIN_BENCH_LOG");
    made.path = path != nullptr ? path : "/tmp/login_feed_bench.log";
    std::mt19937 random(4711);
    struct Guesser {
      std::string address;
      int attempts;
      int64_t next;  // earliest time of its next attempt
      int64_t gap;
      bool valid_user;
    };
    std::vector<Guesser> fast, slow;
    int next_pool = 1;
    const char* users[] = {"admin", "test", "oracle", "ubuntu", "pi", "a b", "", "user1", "git"};
    int64_t now_ms = kStart * 1000;
    auto stamp = [&](int64_t seconds) {
      time_t t = static_cast<time_t>(seconds);
      struct tm tm;
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%b %e %H:%M:%S", &tm);
      return std::string(text) + " web1 ";
    };
    auto emit = [&](const std::string& program, int pid, const std::string& message) {
      made.lines.push_back(stamp(now_ms / 1000) + program + "[" + std::to_string(pid) +
                           "]: " + message);
    };
    auto attempt = [&](Guesser& g) {
      const int port = 30000 + random() % 30000;
      const int pid = 1000 + random() % 60000;
      const std::string p = " port " + std::to_string(port);
      if (g.valid_user) {
        emit("sshd", pid, "Failed password for root from " + g.address + p + " ssh2");
        emit("sshd", pid,
             "Connection closed by authenticating user root " + g.address + p + " [preauth]");
      } else {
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
          fast.push_back({Address(random, next_pool++), 8 + static_cast<int>(random() % 33), 0,
                          2 + static_cast<int64_t>(random() % 30), random() % 3 == 0});
        }
        if (fast.empty()) continue;
        Guesser& g = fast[random() % fast.size()];
        if (g.next <= now) attempt(g);
        if (g.attempts <= 0) {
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
    made.lines.resize(kLines);
    std::ofstream out(made.path, std::ios::binary);
    for (const std::string& line : made.lines) out << line << '\n';
    return made;
  }();
  return log;
}

login_feed::LoginSettings Settings() {
  login_feed::LoginSettings settings;  // 5 failures in 600 s, quiet for 3600 s
  return settings;
}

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
    login_feed::SshdLogins logins(Settings());
    for (const std::string& line : log.lines) {
      records.clear();
      logins.AddLine(line, kStart, &records);
      benchmark::DoNotOptimize(records.data());
    }
    state.counters["attacks"] = static_cast<double>(logins.counters().attacks);
  }
  state.SetItemsProcessed(state.iterations() * log.lines.size());
}
BENCHMARK(BM_LoginFeedLines)->Unit(benchmark::kMillisecond);

// The same from the file, through the follower, as login-feed --once reads it.
void BM_LoginFeedFile(benchmark::State& state) {
  const GeneratedLog& log = Log();
  std::vector<std::string> records, all;
  for (auto _ : state) {
    login_feed::SshdLogins logins(Settings());
    feeds::FileFollower follower(log.path, {});
    all.clear();
    while (follower.Poll([&](std::string_view line) {
      records.clear();
      logins.AddLine(line, kStart, &records);
      for (std::string& record : records) {
        if (record.compare(0, 20, "{\"eventId\":1048582,\"") == 0) all.push_back(record);
      }
    }) > 0) {
    }
    state.counters["attacks"] = static_cast<double>(logins.counters().attacks);
  }
  CollectOffenders(all);
  state.counters["offenders"] = static_cast<double>(OurOffenders().size());
  state.SetItemsProcessed(state.iterations() * log.lines.size());
}
BENCHMARK(BM_LoginFeedFile)->Unit(benchmark::kMillisecond);

// fail2ban's matcher on the same file, once (it takes tens of seconds).
void BM_Fail2banRegex(benchmark::State& state) {
  const GeneratedLog& log = Log();
  std::string output;
  for (auto _ : state) {
    output.clear();
    const std::string command = "fail2ban-regex -o row '" + log.path + "' sshd 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("fail2ban-regex cannot be started (Debian package fail2ban)");
      return;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (::pclose(pipe) != 0) {
      state.SkipWithError("fail2ban-regex failed");
      return;
    }
  }
  // Its processor time too: on a shared machine wall-clock time also counts
  // the time it waited for a processor.
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  state.counters["child_cpu_s"] = cpu;
  state.counters["lines_per_cpu_s"] = static_cast<double>(log.lines.size()) / cpu;
  state.SetItemsProcessed(state.iterations() * log.lines.size());
  // Rows: ['ADDR',\tTIME,\t{...}],  -> 5 within 600 s makes an offender.
  std::map<std::string, std::vector<double>> times;
  std::istringstream rows(output);
  std::string row;
  size_t matches = 0;
  while (std::getline(rows, row)) {
    if (row.compare(0, 2, "['") != 0) continue;
    const size_t end = row.find('\'', 2);
    if (end == std::string::npos) continue;
    times[row.substr(2, end - 2)].push_back(std::atof(row.c_str() + end + 3));
    ++matches;
  }
  std::set<std::string> offenders;
  for (auto& [address, list] : times) {
    for (size_t i = 4; i < list.size(); ++i) {
      if (list[i] - list[i - 4] < 600) {
        offenders.insert(address);
        break;
      }
    }
  }
  // login-feed's offenders of the same file, to compare.
  if (OurOffenders().empty()) {
    login_feed::SshdLogins logins(Settings());
    std::vector<std::string> records;
    for (const std::string& line : log.lines) logins.AddLine(line, kStart, &records);
    CollectOffenders(records);
  }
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
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

// Heap taken by the tracker holding 100,000 addresses, each with four
// failures in its window (one short of an attack): the bound's worst case.
void BM_TrackerMemory100k(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto* tracker = new login_feed::BruteForceTracker(login_feed::TrackerSettings{});
    login_feed::Attack attack;
    for (int i = 0; i < 100000; ++i) {
      char address[64];
      if (i % 10 == 0) {
        std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", static_cast<unsigned>(i >> 16),
                      static_cast<unsigned>(i & 0xffff));
      } else {
        std::snprintf(address, sizeof address, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
      }
      for (int k = 0; k < 4; ++k) tracker->AddFailure(address, kStart + k, true, &attack);
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["tracked"] = static_cast<double>(tracker->tracked());
    state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["bytes_per_address"] = static_cast<double>(after - before) / 100000;
    delete tracker;
  }
}
BENCHMARK(BM_TrackerMemory100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(Log().path.c_str());
  return 0;
}
