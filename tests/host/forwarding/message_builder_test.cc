// The forwarder's messages made on the builder's pool: for every pool size
// and chunk size, each message carries the subject, message id and body the
// forwarder's own thread would have given its row, in the rows' order; a
// batch left half taken is taken back cleanly.
#include <nats/nats.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/format/event_json.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/message_builder.h"
#include "host/recorder/event_reader.h"

namespace {

using host::forwarding::CMessageBuilder;

const char kHostId[] = "host-\xe4\xb8\xad";

// Rows of every table, in seq order, with texts (GBK, UTF-8, bytes to
// escape), integers and nulls.
std::vector<host::RecordedRow> MixedRows(size_t count, int64_t first_seq) {
  const std::vector<host::Value> kinds = {
      host::Value::Text("\xb7\xc0\xd6\xb9 SQL \"quoted\" \\"),
      host::Value::Text("\xe4\xb8\xad\xe6\x96\x87 /index.php?id=1%27"),
      host::Value::Text(std::string("nul\0\x01\x1f", 6)),
      host::Value::Text(std::string(700, 'w')),
      host::Value::Integer(-7),
      host::Value::Null(),
  };
  std::vector<host::RecordedRow> rows;
  const auto& tables = host::AllTables();
  for (size_t i = 0; i < count; ++i) {
    host::RecordedRow row;
    row.table = tables[i % tables.size()];
    row.seq = first_seq + static_cast<int64_t>(i);
    if (i % 5 != 0) row.recorded_ms = 1798058467000 + static_cast<int64_t>(i);
    for (size_t c = 0; c < host::SchemaOf(row.table).columns.size(); ++c)
      row.values.push_back(kinds[(c + i) % kinds.size()]);
    rows.push_back(row);
  }
  return rows;
}

// The message's subject, Nats-Msg-Id and body against those of `row`.
::testing::AssertionResult SameMessage(natsMsg* msg, const host::RecordedRow& row) {
  const std::string subject = host::forwarding::SubjectOf(kHostId, row.table);
  const std::string id = host::forwarding::MessageIdOf(kHostId, row.seq);
  const std::string body = host::EventJsonLine(row, kHostId);
  const char* got_id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &got_id) != NATS_OK || got_id == nullptr)
    return ::testing::AssertionFailure() << "seq " << row.seq << ": no message id";
  const std::string got_body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (natsMsg_GetSubject(msg) != subject || got_id != id || got_body != body)
    return ::testing::AssertionFailure() << "seq " << row.seq << ": " << natsMsg_GetSubject(msg)
                                         << " " << got_id << " " << got_body.substr(0, 80);
  return ::testing::AssertionSuccess();
}

// The host's first connection opens the library; here it is opened by hand.
class MessageBuilder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nats_Open(-1), NATS_OK); }
};

TEST_F(MessageBuilder, EachMessageIsItsRowsInTheRowsOrder) {
  // (pool threads, rows per chunk): the owner alone, chunks of one row,
  // a last chunk cut short, the forwarder's own sizes.
  const struct {
    int threads;
    size_t chunk_rows;
  } cases[] = {{0, 64}, {1, 1}, {3, 7}, {3, 64}, {8, 3}};
  const std::vector<host::RecordedRow> first = MixedRows(1000, 1);
  const std::vector<host::RecordedRow> second = MixedRows(333, 1001);
  for (const auto& c : cases) {
    CMessageBuilder builder;
    builder.Start(c.threads, kHostId, c.chunk_rows);
    // Two batches one after the other, the second of another size.
    for (const auto* rows : {&first, &second, &first}) {
      builder.Begin(rows);
      for (size_t i = 0; i < rows->size(); ++i) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(builder.Take(i, &msg), NATS_OK) << "threads " << c.threads << " row " << i;
        ASSERT_NE(msg, nullptr);
        EXPECT_TRUE(SameMessage(msg, (*rows)[i]))
            << "threads " << c.threads << " chunk " << c.chunk_rows;
        natsMsg_Destroy(msg);
      }
    }
    builder.Stop();
  }
}

TEST_F(MessageBuilder, ABatchLeftHalfTakenIsTakenBackCleanly) {
  const std::vector<host::RecordedRow> rows = MixedRows(5000, 1);
  CMessageBuilder builder;
  builder.Start(3, kHostId, 64);
  for (size_t taken : {size_t{0}, size_t{1}, size_t{2500}}) {
    builder.Begin(&rows);
    for (size_t i = 0; i < taken; ++i) {
      natsMsg* msg = nullptr;
      ASSERT_EQ(builder.Take(i, &msg), NATS_OK);
      natsMsg_Destroy(msg);
    }
    builder.Finish();
  }
  // A batch still being made when the builder stops, then a start again:
  // the new pool makes the messages as the first did.
  builder.Begin(&rows);
  builder.Stop();
  builder.Start(2, kHostId, 64);
  builder.Begin(&rows);
  natsMsg* msg = nullptr;
  ASSERT_EQ(builder.Take(rows.size() - 1, &msg), NATS_OK);
  EXPECT_TRUE(SameMessage(msg, rows.back()));
  natsMsg_Destroy(msg);
  builder.Stop();
}

}  // namespace
