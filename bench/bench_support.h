// What the record benchmarks share: do-nothing framework objects that keep
// their arguments alive for the optimiser, an event context whose IP lookup
// runs the real LookupIpLocation over a table of 500,000 ranges, realistic
// records of each queue. Each figure and its reference are separate
// benchmarks of one program, run in the same run; scripts/bench_report.py
// pairs them and computes the ratios.
//
// Header-only: every *_bench.cc is a program of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include <boost/interprocess/shared_memory_object.hpp>

#include "frame/event_context.h"
#include "frame/framework/counted_object.h"
#include "frame/framework/objects.h"
#include "login_events/ip_location.h"
#include "login_events/ip_location_builder.h"
#include "platform/mutex.h"
#include "platform/named_event.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace bench {

class NullLogOut : public fwbase::CountedObject<fwbase::ILogOut> {
 public:
  fwbase::ResultCode WriteLoginEvent(const LoginEvent& event) override {
    benchmark::DoNotOptimize(event.message.data());
    return fwbase::kSucceeded;
  }
  fwbase::ResultCode WriteWebEvent(const WebEvent& event) override {
    benchmark::DoNotOptimize(event.message.data());
    return fwbase::kSucceeded;
  }
};

class NullWarningWindow : public fwbase::CountedObject<fwbase::IWarningWindow> {
 public:
  void ShowWarning(std::string timeText, std::string title, std::string message) override {
    benchmark::DoNotOptimize(timeText.data());
    benchmark::DoNotOptimize(title.data());
    benchmark::DoNotOptimize(message.data());
  }
};

// Warning mask and brute-force time-out as an administrator would set them:
// every warning off (the window is a desktop pop-up, not the hot path), a
// block of one hour.
class FixedGlobalConfig : public fwbase::CountedObject<fwbase::IGlobalConfig> {
 public:
  fwbase::ResultCode GetWarningMask(uint64_t* mask) override {
    *mask = 0;
    return fwbase::kSucceeded;
  }
  fwbase::ResultCode GetBruteForceSettings(uint32_t*, uint32_t*, uint32_t*,
                                           uint32_t* block_timeout) override {
    *block_timeout = 3600;
    return fwbase::kSucceeded;
  }
};

class NullCloud : public fwbase::CountedObject<fwbase::ICloudCenter> {
 public:
  bool SendEventText(const std::string& text) override {
    benchmark::DoNotOptimize(text.data());
    return true;
  }
  bool SendUrlSample(const std::string& address, const std::string&,
                     const std::string& text) override {
    benchmark::DoNotOptimize(address.data());
    benchmark::DoNotOptimize(text.data());
    return true;
  }
};

constexpr uint32_t kIpRanges = 500000;
constexpr uint32_t kIpStride = 8192;  // range k covers [k * 8192, k * 8192 + 4095]
constexpr uint32_t kIpWidth = 4096;

inline std::string Dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return text;
}

// Both IP location tables over 500,000 ranges with a gap after each, texts
// of four UTF-8 words of which one repeats ("中国 省N 省N 电信"), as in the
// tables the agent ships. Built once per process.
struct IpTables {
  IpLocationDb primary;
  AreaIndexDb secondary;
};

inline const IpTables& SharedIpTables() {
  static const IpTables* tables = [] {
    auto* t = new IpTables;
    std::vector<IpLocationRange> ranges;
    ranges.reserve(kIpRanges);
    for (uint32_t k = 0; k < kIpRanges; ++k) {
      const std::string province = "\xE7\x9C\x81" + std::to_string(k % 34);  // 省N
      ranges.push_back({k * kIpStride, k * kIpStride + kIpWidth - 1,
                        "\xE4\xB8\xAD\xE5\x9B\xBD " + province + " " + province +
                            " \xE7\x94\xB5\xE4\xBF\xA1",  // 中国 省N 省N 电信
                        0});
    }
    std::string primary, secondary, error;
    if (!BuildIpLocationFile(ranges, &primary, &error) ||
        !BuildAreaIndexFile(ranges, &secondary, &error)) {
      std::fprintf(stderr, "building the IP tables failed: %s\n", error.c_str());
      std::abort();
    }
    t->primary.mutable_block().assign(primary.begin(), primary.end());
    const auto* s = reinterpret_cast<const uint8_t*>(secondary.data());
    const uint32_t n = (static_cast<uint32_t>(s[0]) << 24) | (static_cast<uint32_t>(s[1]) << 16) |
                       (static_cast<uint32_t>(s[2]) << 8) | static_cast<uint32_t>(s[3]);
    t->secondary.file.assign(secondary.begin(), secondary.end());
    t->secondary.index.assign(secondary.begin() + 4, secondary.begin() + 4 + n);
    for (int a = 0; a < 256; ++a) {
      const uint8_t* p = t->secondary.index.data() + 4 * a;
      t->secondary.first_octet[a] =
          p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    t->secondary.n = n;
    t->secondary.loaded = true;
    return t;
  }();
  return *tables;
}

// An address inside range k (a hit) or in the gap after it (a miss).
inline std::string HitAddress(uint32_t k) { return Dotted(k * kIpStride + 77); }
inline std::string MissAddress(uint32_t k) { return Dotted(k * kIpStride + kIpWidth + 77); }

// The module's context as the receivers see it: real IP lookups under one
// lookup mutex, do-nothing framework objects.
class BenchContext : public rpc::IEventContext {
 public:
  // Builds the shared tables now, outside any timed loop.
  BenchContext() { SharedIpTables(); }
  fwbase::ILogOut* LogOut() override { return &log_out; }
  fwbase::IWarningWindow* WarningWindow() override { return &window; }
  fwbase::IGlobalConfig* GlobalConfig() override { return &config; }
  std::string LookupIpLocation(const std::string& address) override {
    const IpTables& t = SharedIpTables();
    return ::LookupIpLocation(t.primary, t.secondary, lookup_lock, address);
  }
  bool LoopbackBlocking() const override { return false; }

  NullLogOut log_out;
  NullWarningWindow window;
  FixedGlobalConfig config;
  platform::Mutex lookup_lock;
};

// A web interception record of about 600 bytes as the IIS and Apache filters
// write it: GBK url and rule description, a query with the risk marker, a
// browser's user agent, both addresses in the IP table.
inline std::string WebRecord600() {
  return "{\"localTimestamp\":1583985430,\"result\":0,\"ip\":\"" + HitAddress(12345) +
         "\",\"http\":{"
         "\"host\":\"www.example.com:8080\",\"url\":\"/\xd6\xd0\xce\xc4/news/index.php\","
         "\"queryString\":\"id=1%27%20union%20select%201,2,3--HIGH_RISK_OPERATION:0\","
         "\"referer\":\"http://www.example.com/news/list.php?page=2\","
         "\"userAgent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
         "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\","
         "\"method\":\"GET\",\"cookie\":\"PHPSESSID=abcdef0123456789; lang=zh-cn\","
         "\"x_forwarded\":\"" +
         HitAddress(2345) + "\",\"type\":8,\"proxy_ip\":\"" + HitAddress(2345) +
         "\",\"webPagePhysicalPath\":\"D:\\\\wwwroot\\\\news\\\\index.php\","
         "\"regexMatch\":\"union select\",\"ruleDesc\":\"\xb7\xc0SQL\xd7\xa2\xc8\xeb\","  // 防SQL注入
         "\"reserve1\":\"\"}}";
}

// A system login and a remote-desktop brute-force attack to be blocked.
inline std::string LoginRecord() {
  return "{\"eventId\":0,\"ip\":\"" + HitAddress(4242) +
         "\",\"localTimestamp\":1700000000,\"login\":{\"loginUser\":\"administrator\"},"
         "\"result\":2,\"operationExtra\":\"bad password\",\"process\":\"winlogon.exe\","
         "\"port\":3389}";
}
inline std::string BruteForceRecord() {
  return "{\"eventId\":1048581,\"ip\":\"" + HitAddress(4243) +
         "\",\"localTimestamp\":1700000000,\"result\":0,\"port\":3389,"
         "\"process\":\"svchost.exe\",\"login\":{\"loginUser\":\"administrator\"}}";
}

// A sampled request with ten parameters: plain words and numbers, a
// percent-encoded path, a base64 token, UTF-8 search text (percent-encoded
// and raw), a cookie, and one SQL injection.
inline std::string CollectionRecord() {
  return "{\"user\":\"IUSR\",\"process\":\"w3wp.exe\",\"ip\":\"203.0.113.9\","
         "\"peerip\":\"10.0.0.5\",\"hostname\":\"www.example.com\",\"port\":\"80\","
         "\"method\":\"POST\",\"url\":\"/shop/search.php\",\"urlfilepath\":\"\","
         "\"xforwarded\":\"\",\"useragent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\","
         "\"referer\":\"http://www.example.com/shop/\","
         "\"query\":\"page=2&sort=price&q=%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C"
         "&path=%2Fshop%2Fitems%2Flist&id=1%27%20union%20select%201,2,3--\","
         "\"postdata\":\"token=dXNlcj1hZG1pbiZyb2xlPTE%3D&name=\xe5\xbc\xa0\xe4\xb8\x89"
         "&email=john.doe%40example.com&qty=3\","
         "\"cookie\":\"PHPSESSID=abcdef0123456789\"}";
}

// A web-sized queue of this process in a temporary lock directory, with its
// writer; Fill appends `record` until the block is full (outside the timed
// part), reader() takes as the receivers do.
class BenchQueue {
 public:
  explicit BenchQueue(const std::string& record) : record_(record) {
    char pattern[] = "/tmp/filter_log_bench_XXXXXX";
    dir_ = mkdtemp(pattern);
    name_ = "filter_log_bench_" + std::to_string(getpid());
    std::string error;
    if (!writer_.Open(name_, transport::kWebQueueBlockSize, dir_, &error)) std::abort();
    if (!reader_.open(name_, transport::kWebQueueBlockSize, dir_)) std::abort();
  }
  ~BenchQueue() {
    reader_.close();
    writer_.Close();
    boost::interprocess::shared_memory_object::remove(name_.c_str());
    platform::RemoveNamedEvent(name_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchQueue(const BenchQueue&) = delete;
  BenchQueue& operator=(const BenchQueue&) = delete;
  void Fill() {
    while (writer_.Append(record_) == transport::AppendResult::kOk) {
    }
  }
  message_queue_smart& reader() { return reader_; }
  transport::CQueueWriter& writer() { return writer_; }

 private:
  std::string record_, dir_, name_;
  transport::CQueueWriter writer_;
  message_queue_smart reader_;
};

}  // namespace bench
