// web-feed's conversions beside the host's drain of what they make, paired by
// scripts/bench_report.py from the same run (goal: the feed at least 5 times
// the host's rate for each queue, so that it is never the bottleneck):
//   - BM_FeedAuditDocument: one audit document of a real ModSecurity with the
//     Core Rule Set (an SQL injection blocked: 1.5 KB, two rule messages)
//     into its web record, against BM_HostWebRecord, ProcessWebRecord of that
//     record (sentence with two real IP lookups in 500,000 ranges, forwarding);
//   - BM_FeedAuditDocumentToQueue: the same conversion with the record's
//     append to a web-sized queue and the reader's signal, the feed's whole
//     step per document;
//   - BM_FeedAccessLine / BM_FeedCombinedLine: one line of nginx's access log
//     (the shipped JSON format with a forwarded address, a referer and a
//     cookie; and "combined") into its collection record, against
//     BM_HostCollectionRecord, the collection analysis of the JSON line's
//     record (parse, checks, baselines of a URL seen before, report);
//   - BM_CcDetectorLine/N: what the CC detector adds to each access-log
//     line (the client's address parsed, its slot found or taken, the window
//     counted) with N distinct source addresses in turn, one line a
//     millisecond, against a table of 65,536 slots: 1,000 fit, 1,000,000
//     churn the table (every line takes the oldest slot of its set);
//     BM_FeedAccessLineWithCc is BM_FeedAccessLine's step with it.
// The inputs are the test fixtures (tests/feeds/web/fixtures/).
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench/bench_support.h"
#include "collection/collection_analyzer.h"
#include "feeds/web/access_record.h"
#include "feeds/web/audit_record.h"
#include "feeds/web/cc_detector.h"
#include "web_events/web_record.h"

namespace {

namespace fs = boost::filesystem;

std::string FixtureLine(const std::string& name, size_t line) {
  std::ifstream file(std::string(FILTER_LOG_SOURCE_DIR) + "/tests/feeds/web/fixtures/" + name);
  std::string text;
  for (size_t i = 0; i <= line; ++i) {
    if (!std::getline(file, text)) std::abort();
  }
  return text;
}

const std::string& AuditDocument() {
  static const std::string document = FixtureLine("audit-blocking.json", 0);
  return document;
}
const std::string& AccessLine() {
  static const std::string line = FixtureLine("access.json", 5);
  return line;
}

std::string WebRecordOf(const std::string& document) {
  std::string record;
  if (webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record) !=
      webfeed::AuditOutcome::kRecord) {
    std::abort();
  }
  return record;
}

void BM_FeedAuditDocument(benchmark::State& state) {
  const std::string& document = AuditDocument();
  std::string record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["document_bytes"] = static_cast<double>(document.size());
  state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_FeedAuditDocument);

// The feed's whole step per document: conversion, then the record into a
// web-sized queue under its lock and the reader's signal, as the sink writes
// it. The queue is emptied outside the timed part when it is full.
void BM_FeedAuditDocumentToQueue(benchmark::State& state) {
  const std::string& document = AuditDocument();
  bench::BenchQueue queue(WebRecordOf(document));
  std::string record, taken;
  for (auto _ : state) {
    webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record);
    if (queue.writer().Append(record) != transport::AppendResult::kOk) {
      state.PauseTiming();
      while (queue.reader().take(&taken)) {
      }
      state.ResumeTiming();
      if (queue.writer().Append(record) != transport::AppendResult::kOk) {
        state.SkipWithError("the queue takes no record");
        break;
      }
    }
    queue.writer().Signal();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedAuditDocumentToQueue);

void BM_HostWebRecord(benchmark::State& state) {
  const std::string record = WebRecordOf(AuditDocument());
  bench::BenchContext context;
  bench::NullCloud cloud;
  bench::SharedIpTables();
  for (auto _ : state) ProcessWebRecord(context, &cloud, record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostWebRecord);

void BM_FeedAccessLine(benchmark::State& state) {
  const std::string& line = AccessLine();
  std::string record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        webfeed::ConvertAccessLine(line, webfeed::AccessFormat::kJson, &record));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_FeedAccessLine);

// The texts of `count` distinct addresses (IPv4, a fifth IPv6).
std::vector<std::string> SourceAddresses(size_t count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    addresses.push_back(
        i % 5 == 4 ? "2001:db8:" + std::to_string(i % 65536) + "::" + std::to_string(i / 65536 + 1)
                   : std::to_string(10 + i / 65536 % 200) + "." + std::to_string(i / 256 % 256) +
                         "." + std::to_string(i % 256) + ".7");
  }
  return addresses;
}

void BM_CcDetectorLine(benchmark::State& state) {
  const std::vector<std::string> addresses = SourceAddresses(static_cast<size_t>(state.range(0)));
  webfeed::CcDetector detector(webfeed::CcDetector::Settings{}, 0x9e3779b97f4a7c15ULL);
  int64_t now_ms = 1798058634000;
  size_t next = 0;
  uint32_t requests = 0;
  for (auto _ : state) {
    webfeed::Ip16 address;
    webfeed::ParseIp(addresses[next], &address);
    benchmark::DoNotOptimize(detector.Count(address, now_ms++, &requests));
    if (++next == addresses.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["slot_bytes"] = static_cast<double>(webfeed::CcDetector::kSlotBytes);
  state.counters["table_bytes"] = static_cast<double>(
      webfeed::CcDetector::kSlotBytes * webfeed::CcDetector::Settings{}.table_entries);
  state.counters["evicted"] = static_cast<double>(detector.counters().evicted);
}
BENCHMARK(BM_CcDetectorLine)->Arg(1000)->Arg(1000000);

// The access log's whole step per line in web-feed: read, the detector,
// the collection record.
void BM_FeedAccessLineWithCc(benchmark::State& state) {
  const std::string& line = AccessLine();
  webfeed::CcDetector detector(webfeed::CcDetector::Settings{}, 1);
  webfeed::AccessRequest request;
  const webfeed::AddressPrefixes trusted;
  std::string record;
  uint32_t requests = 0;
  int64_t now_ms = 1798058634000;
  for (auto _ : state) {
    webfeed::ReadAccessLine(line, webfeed::AccessFormat::kJson, trusted, &request);
    webfeed::Ip16 address;
    webfeed::ParseIp(request.addresses.client, &address);
    // One line a second from this client: never over the limit.
    benchmark::DoNotOptimize(detector.Count(address, now_ms += 1000, &requests));
    record = webfeed::CollectionRecordOf(request, request.host);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedAccessLineWithCc);

void BM_FeedCombinedLine(benchmark::State& state) {
  const std::string line = FixtureLine("access.combined", 5);
  std::string record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        webfeed::ConvertAccessLine(line, webfeed::AccessFormat::kCombined, &record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedCombinedLine);

void BM_HostCollectionRecord(benchmark::State& state) {
  const std::string install =
      (fs::temp_directory_path() / fs::unique_path("web-feed-bench-%%%%-%%%%")).string();
  for (const char* sub : {"/data/collection2", "/config/other", "/runlog"})
    fs::create_directories(install + sub);
  std::string record;
  if (!webfeed::ConvertAccessLine(AccessLine(), webfeed::AccessFormat::kJson, &record))
    std::abort();
  {
    bench::NullCloud cloud;
    CCollectionAnalyzer analysis;
    analysis.InitAnalyzer(install, &cloud, nullptr);
    for (auto _ : state) {
      QuestionableItemList items;
      benchmark::DoNotOptimize(analysis.ProcessRecord(record, items));
    }
  }
  state.SetItemsProcessed(state.iterations());
  boost::system::error_code ignored;
  fs::remove_all(install, ignored);
}
BENCHMARK(BM_HostCollectionRecord);

}  // namespace
