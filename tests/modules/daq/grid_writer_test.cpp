// The grid writer, fed trigger records by hand: rows into grids in every layout, repetitions, the headers, rows
// cut short, and the records kept for the next triggers.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/grid_writer.h"
#include "nodes/qx_data.h"

namespace tolva::detail::grid_writer_test {
namespace {

constexpr char kPath[] = "/dev1234/demods/0/sample";
constexpr std::uint64_t kColumns = 3;
constexpr std::uint64_t kDelta = 100;

struct Writer {
  explicit Writer(std::string const& signal) : signal(signal) {
    layout.columns = kColumns;
    layout.mode = GridMode::linear;
    layout.timebase = 1.0 / 60e6;
    subscribe(kPath, signal);
  }

  void subscribe(std::string const& path, std::string const& signal) {
    auto [entry, created] = subscriptions.try_emplace(path, path);
    auto info = analysePathSignal(PathSignalPair(path, signal));
    EXPECT_TRUE(info.has_value()) << signal;
    entry->second.subscribeSignal(signal, false).second.info = *info;
    entry->second.aggregate();
  }

  // Trigger k's row: 10 k + c in column c, at trigger time 1000 k.
  std::shared_ptr<TriggerMetaData> record(std::uint64_t k) {
    auto meta = std::make_shared<TriggerMetaData>(TriggerTime{1000 * k, 0}, kDelta, 0.0);
    addRow(*meta, kPath);
    return meta;
  }
  // The same row of another path in the record.
  static void addRow(TriggerMetaData& meta, std::string const& path) {
    auto const k = meta.triggerTime().timestamp / 1000;
    auto& node = meta.getByPath(path, 1, kColumns);
    for (std::uint64_t c = 0; c < kColumns; ++c) {
      node.getResampledTS()[c] = 1000 * k + c;
      node.getResampledBuffer()[0][c] = static_cast<double>(10 * k + c);
    }
    node.setPreviewLength(kColumns);  // the resampling filled every column
  }
  WrittenRow write(TriggerMetaData& meta) { return writer.write(meta, layout, subscriptions, grids, names, stamps); }

  QxData<CoreDouble>& grid() { return dynamic_cast<QxData<CoreDouble>&>(*grids.at(std::string(kPath) + "." + signal)); }
  std::vector<double> cells() {
    std::vector<double> out;
    for (auto const& sample : grid().getLastDataChunk().data) out.push_back(sample.value);
    return out;
  }

  std::string signal;
  GridLayout layout;
  GridWriter::Subscriptions subscriptions;
  CoreNodeTree grids;
  ChunkNameGenerator names;
  GridStamps stamps{7, 123456};
  GridWriter writer;
};

TEST(GridWriter, RowsGoIntoTheirGridInEveryLayout) {
  struct Case {
    char const* name;
    char const* signal;
    std::uint64_t rows;
    std::uint64_t repetitions;
    bool rowRepetition;
    GridDirection direction;
    std::vector<double> cells;  // after as many triggers as the grid takes
  };
  std::vector<Case> const cases = {
      {"rows in their order", "x", 3, 1, false, GridDirection::forward, {10, 11, 12, 20, 21, 22, 30, 31, 32}},
      {"every row backwards", "x", 2, 1, false, GridDirection::reverse, {12, 11, 10, 22, 21, 20}},
      {"every other row backwards", "x", 2, 1, false, GridDirection::bidirectional, {10, 11, 12, 22, 21, 20}},
      // The grid twice over: row 0 takes triggers 1 and 3, row 1 triggers 2 and 4.
      {"grid repetitions averaged", "x.avg", 2, 2, false, GridDirection::forward, {20, 21, 22, 30, 31, 32}},
      // Each row twice before the next: row 0 takes triggers 1 and 2, row 1 triggers 3 and 4.
      {"row repetitions averaged", "x.avg", 2, 2, true, GridDirection::forward, {15, 16, 17, 35, 36, 37}},
      {"the newest repetition shown", "x", 2, 2, true, GridDirection::forward, {20, 21, 22, 40, 41, 42}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(c.signal);
    w.layout.rows = c.rows;
    w.layout.repetitions = c.repetitions;
    w.layout.rowRepetition = c.rowRepetition;
    w.layout.direction = c.direction;
    std::uint64_t const triggers = c.rows * c.repetitions;
    for (std::uint64_t k = 1; k <= triggers; ++k) {
      auto const row = w.write(*w.record(k));
      EXPECT_FALSE(row.abandoned);
      EXPECT_EQ(row.newGrid, k == 1) << k;
      EXPECT_EQ(row.gridDone, k == triggers) << k;
      EXPECT_EQ(row.frameStart, 1000 * k);
    }
    EXPECT_EQ(w.cells(), c.cells);
    EXPECT_EQ(w.writer.currentRow(), 0u);
    // The next trigger opens the next grid.
    auto const next = w.write(*w.record(triggers + 1));
    EXPECT_TRUE(next.newGrid);
    EXPECT_EQ(w.grid().size(), 2u);
  }
}

TEST(GridWriter, TheHeaderSaysWhatTheGridHolds) {
  Writer w("x");
  w.layout.rows = 2;
  w.layout.direction = GridDirection::bidirectional;
  w.layout.delayTicks = -200;
  w.write(*w.record(1));
  auto const header = w.grid().getLastChunkHeader();
  EXPECT_EQ(header->createdTimestamp, 800u);
  EXPECT_EQ(header->changedTimestamp, 123456u);
  EXPECT_EQ(header->triggerNumber, 7u);
  EXPECT_EQ(header->gridRows, 2u);
  EXPECT_EQ(header->gridCols, kColumns);
  EXPECT_EQ(header->gridMode, 2u);
  EXPECT_EQ(header->gridOperation, 1u);
  EXPECT_EQ(header->gridDirection, 2u);
  EXPECT_EQ(header->gridRepetitions, 1u);
  EXPECT_DOUBLE_EQ(header->gridColDelta, kDelta / 60e6);
  EXPECT_EQ(header->activeRow, 0u);
  EXPECT_FALSE(isFinished(*header));
  EXPECT_EQ(header->flags & (CHUNK_ROW_FINISHED | 0x400u), CHUNK_ROW_FINISHED | 0x400u);
  EXPECT_EQ(w.grid().getLastDataChunk().data[1].timestamp, 1001u);
}

TEST(GridWriter, ARowCutShortMakesItsGridInexactUntilTheNextGrid) {
  // Cut short by the trigger's record, or by a resampling that left columns unfilled (a gap it took for
  // lost samples, as a drop of the rate looks to it).
  for (bool const unfilled : {false, true}) {
    SCOPED_TRACE(unfilled ? "columns unfilled" : "record cut short");
    Writer w("x");
    w.layout.rows = 2;
    auto shortRow = w.record(1);
    if (unfilled) {
      shortRow->getNodesMap().at(kPath)->setPreviewLength(kColumns - 1);
    } else {
      shortRow->setCutShort();
    }
    w.write(*shortRow);
    w.write(*w.record(2));
    EXPECT_TRUE(w.writer.cutShort());
    EXPECT_EQ(w.grid().getLastChunkHeader()->flags & 0x400u, 0u);
    w.write(*w.record(3));
    EXPECT_FALSE(w.writer.cutShort());
    EXPECT_EQ(w.grid().getLastChunkHeader()->flags & 0x400u, 0x400u);
  }
}

// A stream that comes after its grid's first row (enabled mid-run, or one that lagged past the bound before it
// sent) has rows in that grid no sample reached: the grid is not whole. The next grid, which it begins with the
// others, is.
TEST(GridWriter, ASignalThatJoinsAfterItsGridsFirstRowLeavesThatGridNotWhole) {
  constexpr char kLate[] = "/dev1234/demods/1/sample";
  Writer w("x");
  w.layout.rows = 2;
  w.subscribe(kLate, "x");
  w.write(*w.record(1));
  EXPECT_FALSE(w.writer.cutShort());
  for (std::uint64_t k = 2; k <= 4; ++k) {
    auto both = w.record(k);
    Writer::addRow(*both, kLate);
    auto const row = w.write(*both);
    EXPECT_EQ(row.gridDone, k % 2 == 0) << k;
    EXPECT_EQ(w.writer.cutShort(), k == 2) << k;
  }
  auto const& late = dynamic_cast<QxData<CoreDouble>&>(*w.grids.at(std::string(kLate) + ".x"));
  ASSERT_EQ(late.size(), 2u);
  EXPECT_TRUE(std::isnan((*late.begin())->data[0].value));
}

TEST(GridWriter, ARecordOfAPathNoLongerSubscribedEndsTheOutput) {
  Writer w("x");
  w.subscriptions.erase(kPath);
  EXPECT_TRUE(w.write(*w.record(1)).abandoned);
  EXPECT_TRUE(w.grids.empty());
}

TEST(GridWriter, SpareRecordsAreTheOnesNoOneElseHoldsUpToTheLimit) {
  GridWriter writer;
  EXPECT_EQ(writer.takeSpareRecord(), nullptr);
  writer.limitSpareRecords(2);
  auto held = std::make_shared<TriggerMetaData>(TriggerTime{1, 0}, 1, 0.0);
  auto copy = held;
  writer.keepSpareRecord(std::move(copy));  // a reader still holds it
  EXPECT_EQ(writer.takeSpareRecord(), nullptr);
  for (int k = 0; k < 3; ++k) writer.keepSpareRecord(std::make_shared<TriggerMetaData>(TriggerTime{2, 0}, 1, 0.0));
  writer.limitSpareRecords(1);
  EXPECT_NE(writer.takeSpareRecord(), nullptr);
  EXPECT_EQ(writer.takeSpareRecord(), nullptr);
}

}  // namespace
}  // namespace tolva::detail::grid_writer_test
