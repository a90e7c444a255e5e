// The status file between the running host and `agent-host status`: what the
// host writes is what status reads back, forwarding included, and a file
// that is not one of the host's (wrong types, wrong shape) is refused with a
// message, never a crash.
#include "host/monitor/status_file.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace {

using host::HostFigures;
using testing_support::TempTree;

TEST(StatusFile, WhatTheHostWritesIsReadBack) {
  TempTree dir;
  HostFigures written;
  written.pid = 4321;
  written.started_ms = 1766400000000;
  written.queues.resize(1);
  written.queues[0].name = "WebLogMessageQueue_V2";
  written.queues[0].taken = 7;
  written.queues[0].dropped["too_long"] = 2;
  written.recorder.rows_removed = 11;
  host::ForwardingFigures& w = written.forwarding;
  w.on = true;
  w.connected = false;
  w.last_error = "no acknowledgement for 10000 ms";
  w.acked_seq = 1501;
  w.lag_rows = 1000;
  w.oldest_unacked_ms = 1766400001000;
  w.published = 2000;
  w.acked = 1000;
  w.duplicates = 3;
  w.failures = 1;
  written.enforcement = {"nftables", "halvex_test"};
  written.recent.covered_s = 1800;
  written.recent.tables = {"web_events", "login_events"};
  written.recent.last_minute = {5, 0};
  written.recent.last_hour = {70, 2};
  const std::string path = host::StatusPath(dir.path());
  std::string error;
  ASSERT_TRUE(host::WriteStatusFile(path, written, 1766400002000, &error)) << error;

  HostFigures read;
  int64_t updated_ms = 0;
  ASSERT_TRUE(host::ReadStatusFile(path, &read, &updated_ms, &error)) << error;
  EXPECT_EQ(updated_ms, 1766400002000);
  EXPECT_EQ(read.pid, 4321);
  ASSERT_EQ(read.queues.size(), 1u);
  EXPECT_EQ(read.queues[0].dropped["too_long"], 2u);
  EXPECT_EQ(read.recorder.rows_removed, 11u);
  const host::ForwardingFigures& r = read.forwarding;
  EXPECT_TRUE(r.on);
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.last_error, w.last_error);
  EXPECT_EQ(r.acked_seq, 1501);
  EXPECT_EQ(r.lag_rows, 1000);
  EXPECT_EQ(r.oldest_unacked_ms, w.oldest_unacked_ms);
  EXPECT_EQ(r.published, 2000u);
  EXPECT_EQ(r.acked, 1000u);
  EXPECT_EQ(r.duplicates, 3u);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_EQ(read.enforcement.backend, "nftables");
  EXPECT_EQ(read.enforcement.table, "halvex_test");
  EXPECT_EQ(read.recent.covered_s, 1800);
  // By table name (the file keeps no order).
  ASSERT_EQ(read.recent.tables, (std::vector<std::string>{"login_events", "web_events"}));
  EXPECT_EQ(read.recent.last_minute, (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(read.recent.last_hour, (std::vector<uint64_t>{2, 70}));

  // Without forwarding the file says nothing of it.
  written.forwarding = host::ForwardingFigures();
  ASSERT_TRUE(host::WriteStatusFile(path, written, 1766400002000, &error)) << error;
  ASSERT_TRUE(host::ReadStatusFile(path, &read, &updated_ms, &error)) << error;
  EXPECT_FALSE(read.forwarding.on);
  EXPECT_EQ(testing_support::ReadFile(path).find("forwarding"), std::string::npos);
}

struct ForeignCase {
  const char* name;
  const char* text;
};
void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignStatusFile : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignStatusFile, IsRefusedWithAMessage) {
  TempTree dir;
  const std::string path = host::StatusPath(dir.path());
  testing_support::WriteFile(path, GetParam().text);
  HostFigures read;
  int64_t updated_ms = 0;
  std::string error;
  EXPECT_FALSE(host::ReadStatusFile(path, &read, &updated_ms, &error));
  EXPECT_EQ(error, path + " is not a host status file");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignStatusFile,
    ::testing::Values(
        ForeignCase{"NotJson", "pid=1\n"}, ForeignCase{"NoQueues", "{\"pid\":1}"},
        ForeignCase{"QueueNotAnObject", "{\"pid\":1,\"queues\":[5]}"},
        ForeignCase{"CountAsText", "{\"pid\":1,\"queues\":[{\"name\":\"q\",\"taken\":\"many\"}]}"},
        ForeignCase{"RecorderNotAnObject", "{\"pid\":1,\"queues\":[],\"recorder\":[1,2]}"},
        ForeignCase{"LagAsText",
                    "{\"pid\":1,\"queues\":[],\"forwarding\":{\"lag_rows\":\"lots\"}}"}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

}  // namespace
