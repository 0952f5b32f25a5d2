/*
 * Checks that WireLog keeps the newest records up to its capacity, with every byte of their
 * payloads, and counts the ones it pushes out. The main test feeds the same records to the log and
 * to a deque cut to the same length, then compares the two field by field. Payloads are generated
 * from seeds, so each run sees the same data.
 */
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wire_log.h"

namespace tolva::sim {
namespace {

std::vector<std::uint8_t> payloadOf(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // minstd_rand treats a seed of 0 as 1, so without the + 1 the seeds 0 and 1 would give the same
  // bytes.
  std::minstd_rand next(seed + 1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(next());
  return bytes;
}

void expectSame(std::vector<WireRecord> const& got, std::deque<WireRecord> const& want) {
  // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves only this
  // helper, not the test that called it.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(got[i].connection, want[i].connection);
    EXPECT_EQ(got[i].listener, want[i].listener);
    EXPECT_EQ(got[i].protocol, want[i].protocol);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].reference, want[i].reference);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].fields, want[i].fields);
    ASSERT_EQ(got[i].payload, want[i].payload);
  }
}

// Records of both kinds, with payloads from none to several chunks of the
// log's storage, against a plain list of the newest ones.
TEST(WireLog, KeepsTheNewestRecordsWithTheirBytesWhateverTheirSizes) {
  struct Case {
    std::size_t capacity;
    std::size_t records;
    std::size_t largest;
  };
  // The capacities run from 50 down to 1, so a record pushes out an old one early on in some cases
  // and late in others.
  for (auto const& c : {Case{50, 400, 4096}, Case{3, 40, 700 << 10}, Case{7, 30, (3 << 20) + 5}, Case{1, 20, 1 << 20}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", largest " + std::to_string(c.largest));
    WireLog log(c.capacity);
    std::deque<WireRecord> want;
    std::minstd_rand sizes(static_cast<std::uint32_t>(c.capacity));
    for (std::uint32_t i = 0; i < c.records; ++i) {
      WireRecord record;
      record.connection = i % 3;
      record.listener = i % 4 == 0 ? "a listener name too long for a short string" : "binmsg";
      record.type = static_cast<std::uint16_t>(i);
      record.reference = static_cast<std::uint16_t>(i * 7);
      // Every fifth record has no payload; the others have from 1 byte up to largest.
      record.payload = payloadOf(i % 5 == 0 ? 0 : sizes() % c.largest + 1, i);
      if (i % 2 == 0) {
        record.protocol = Protocol::kernel;
        record.method = "call" + std::to_string(i);
        record.fields = {{"path", "/dev1/x"}, {"value", std::to_string(i)}};
        log.record(record);
      } else {
        // This form takes no method or fields, so the record kept for comparison leaves them empty
        // too.
        log.record(record.connection, record.listener, record.protocol, record.type, record.reference, record.payload);
      }
      want.push_back(record);
      // With a capacity of 3, the fourth record pushes out record 0.
      if (want.size() > c.capacity) want.pop_front();
      // Comparing at 0, 9, 18 and so on, not just at the end, also catches a payload that is
      // spoiled while old records are being pushed out.
      if (i % 9 == 0 || i + 1 == c.records) expectSame(log.records(), want);
    }
    EXPECT_EQ(log.size(), want.size());
    // For the first case that is 400 - 50 = 350.
    EXPECT_EQ(log.dropped(), c.records - want.size());
  }
}

TEST(WireLog, ClearEmptiesTheLogAndItRecordsAfresh) {
  WireLog log(10);
  auto const big = payloadOf((1 << 20) + 3, 1);
  log.record(1, "binmsg", Protocol::binmsg, 31, 2, big);
  log.record(1, "binmsg", Protocol::binmsg, 4, 3, payloadOf(10, 2));
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.records().empty());
  auto const after = payloadOf(5000, 3);
  log.record(2, "binmsg", Protocol::binmsg, 9, 4, after);
  auto const records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].connection, 2u);
  EXPECT_EQ(records[0].payload, after);
  // Records removed by clear do not count as dropped.
  EXPECT_EQ(log.dropped(), 0u);
}

TEST(WireLog, WithNoRoomEveryRecordIsCountedAsDropped) {
  // With a capacity of 0 both forms of record must cope with having nowhere to store anything.
  WireLog log(0);
  log.record(1, "binmsg", Protocol::binmsg, 4, 1, payloadOf(8, 1));
  log.record(WireRecord{});
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(log.dropped(), 2u);
}

}  // namespace
}  // namespace tolva::sim
