// The forwarder inside this process, against a real nats-server: stopped and
// destroyed over and over while the stream's acknowledgements pour in. The
// NATS library delivers acknowledgements on a thread of its own, and one it
// took before the stop may still be on its way into the forwarder when the
// forwarder's thread has closed the connection; such a call must never
// reach a destroyed forwarder (ThreadSanitizer and AddressSanitizer show a
// late one as a use after free). Nor may the library still be handing an
// acknowledgement to the reply subscription when the stop frees it: its
// read loop locks the subscription after letting the connection's lock go,
// and a preemption there (which a CPU hog per core brings about now and
// then over the 40 rounds) made it lock freed memory and abort. Each round
// also hands the acknowledged seq to the recorder, as agent-host does,
// while the recorder's writer runs.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/forwarding/event_message.h"
#include "host/forwarding/forwarder.h"
#include "host/recorder/event_recorder.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/temp_tree.h"

namespace {

using std::chrono::seconds;

TEST(ForwarderStop, NoAcknowledgementReachesAStoppedForwarder) {
  constexpr int kRows = 20000;
  constexpr int kRounds = 40;
  testing_support::TempTree tree("forwarder_stop");
  fleet_test::NatsServer server("stop", tree.path() + "/nats");
  ASSERT_TRUE(server.Start());
  const std::string db = tree.path() + "/agent.db";
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, &error)) << error;
  for (int i = 0; i < kRows; ++i)
    ASSERT_TRUE(recorder.Record(host::Table::kCloudEvents,
                                {host::Value::Text("row " + std::to_string(i))}));
  recorder.Flush();

  host::forwarding::ForwardSettings settings;
  settings.servers = {server.url()};
  settings.host_id = "stop-host";
  auto start = [&] {
    auto forwarder = std::make_unique<host::forwarding::CForwarder>();
    forwarder->StoreProgressWith(
        [&recorder](int64_t seq) { return recorder.StoreForwardedSeq(seq); });
    EXPECT_TRUE(forwarder->Start(db, settings, host::forwarding::ForwardedTables(), &error))
        << error;
    return forwarder;
  };
  for (int round = 0; round < kRounds; ++round) {
    // Every round starts from the first row again with the stream emptied:
    // the forwarder finds nothing of its rows there and sends them all
    // again; the stream acknowledges them as duplicates (it remembers their
    // ids), so acknowledgements keep coming.
    fleet_test::PurgeStream({server.url()});
    fleet_test::SetAcknowledgedSeq(db, 0);
    auto forwarder = start();
    // Stopped at a different point of the flow each round.
    const uint64_t want = 200 + 1500 * static_cast<uint64_t>(round % 4);
    ASSERT_TRUE(fleet_test::WaitFor(seconds(60), [&] { return forwarder->Stats().acked >= want; }))
        << "round " << round << ": " << forwarder->Stats().last_error;
    forwarder->Stop(round % 2 == 0 ? 0 : 50);
    forwarder.reset();
    // A seq handed to the recorder before the stop is stored before the
    // next round sets the stored seq back.
    recorder.Flush();
  }
  // The stops lost and doubled nothing: a last run brings every row, once
  // (under another host id: the stream remembers the ids it had before the
  // purges and would drop them as duplicates).
  fleet_test::PurgeStream({server.url()});
  fleet_test::SetAcknowledgedSeq(db, 0);
  settings.host_id = "stop-host-last";
  auto forwarder = start();
  ASSERT_TRUE(fleet_test::WaitFor(seconds(120), [&] {
    return forwarder->Stats().acked_seq >= kRows;
  })) << forwarder->Stats().last_error;
  forwarder->Stop(2000);
  EXPECT_EQ(fleet_test::StreamCount({server.url()}), kRows);
  recorder.Close();
}

}  // namespace
