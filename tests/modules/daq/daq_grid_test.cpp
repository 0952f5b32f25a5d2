// The grid output of the data acquisition module, driven by hand with the
// trigger records the spectrum worker would return.
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daq_module_fixture.h"
#include "nodes/qx_data.h"

namespace tolva {
namespace {

// Pushes hand-made trigger records straight into the acquisition module through its inspector and
// checks the grids it builds: row order, repetitions, completion, history length and the column
// layout of a spectrum. The fixture prepares a module with a 4-column grid. A test sets its
// parameters, subscribes to a signal, outputs records one by one, then looks at the newest chunk
// in the grid tree. The records share one running timestamp, so each is later than the one before.
constexpr char kPath[] = "/dev1234/demods/0/sample";

struct DaqGrid : DaqFixture {
  DaqGrid() {
    in.timebase() = 1.0 / 60e6;
    in.setInt("grid/cols", static_cast<long>(columns));
    in.running();
  }

  // One trigger whose row holds `value` in every column.
  std::shared_ptr<detail::TriggerMetaData> record(double value, std::uint32_t bits = 0) {
    // The stamp moves on before it is used: 60000 ticks at the 60 MHz timebase put records 1 ms
    // apart, the first at 60000.
    auto meta = std::make_shared<detail::TriggerMetaData>(TriggerTime{stamp += 60000, bits}, 100, 0.0);
    auto& node = meta->getByPath(kPath, 1, columns);
    node.getResampledTS().assign(columns, stamp);
    node.getResampledBuffer().assign(1, std::vector<double>(columns, value));
    node.setPreviewLength(columns);  // the resampling filled every column
    return meta;
  }

  QxData<CoreDouble>& grid(std::string const& signal = "x") {
    auto const found = in.gridTree().find(std::string(kPath) + "." + signal);
    EXPECT_NE(found, in.gridTree().end());
    return dynamic_cast<QxData<CoreDouble>&>(*found->second);
  }
  // The value of column 0 of each row of the newest grid.
  std::vector<double> rows() {
    auto const& chunk = grid().getLastDataChunk();
    std::vector<double> out;
    // Values lie row after row, so with 4 columns the rows of a 12-value chunk start at 0, 4 and
    // 8.
    for (std::size_t r = 0; r * columns < chunk.data.size(); ++r) out.push_back(chunk.data[r * columns].value);
    return out;
  }

  // Members initialise in declaration order: `in` binds to `*module` and must stay below it.
  std::shared_ptr<DataAcquisitionModule> module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  DataAcquisitionInspector in{*module};
  std::uint64_t columns = 4;
  std::uint64_t stamp = 0;
};

// NaN never equals itself, so a plain comparison would reject rows that are rightly still empty;
// here NaN matches only NaN.
MATCHER_P(RowsAre, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (std::isnan(expected[i]) != std::isnan(arg[i])) return false;
    if (!std::isnan(expected[i]) && expected[i] != arg[i]) return false;
  }
  return true;
}

TEST_F(DaqGrid, RowsFillInTheirOrderAndTheSeventhTriggerOpensANewGrid) {
  double const nan = std::nan("");
  for (bool rowRepetition : {false, true}) {
    SCOPED_TRACE(rowRepetition ? "row repetition" : "grid repetition");
    // Both passes use the same module, and grids left from the first would upset the size checks
    // of the second.
    in.gridTree().clear();
    in.setInt("grid/rows", 3);
    in.setInt("grid/repetitions", 2);
    in.setInt("grid/rowrepetition", rowRepetition ? 1 : 0);
    in.setInt("endless", 1);
    in.subscribe(kPath, "x");
    // A grid takes 3 rows x 2 repetitions = 6 records. Grid repetition sends records 1 to 3 to
    // rows 0 to 2 and then starts over; row repetition sends 1 and 2 to row 0, 3 and 4 to row 1.
    for (int k = 1; k <= 3; ++k) in.output(record(k));
    if (rowRepetition) {
      // Row 0 took both repetitions; row 1 shows its value only once complete.
      EXPECT_THAT(rows(), RowsAre(std::vector<double>{2, nan, nan}));
    } else {
      EXPECT_THAT(rows(), RowsAre(std::vector<double>{1, 2, 3}));
    }
    for (int k = 4; k <= 5; ++k) in.output(record(k));
    EXPECT_FALSE(isFinished(*grid().getLastChunkHeader()));
    in.output(record(6));
    ASSERT_EQ(grid().size(), 1u);
    EXPECT_TRUE(isFinished(*grid().getLastChunkHeader()));
    EXPECT_EQ(in.gridsDone(), 1u);
    in.output(record(7));
    EXPECT_EQ(grid().size(), 2u);
    EXPECT_FALSE(isFinished(*grid().getLastChunkHeader()));
    EXPECT_EQ(grid().getLastChunkHeader()->gridRows, 3u);
    EXPECT_EQ(grid().getLastChunkHeader()->gridCols, columns);
  }
}

TEST_F(DaqGrid, AwgControlTakesTheRowFromTheTriggerBits) {
  in.setInt("grid/rows", 4);
  in.setInt("awgcontrol", 1);
  in.subscribe(kPath, "x");
  // Read from bit 18 up, 0x00140000 is 5, and 5 modulo 4 rows is row 1.
  in.output(record(7.0, 0x00140000));
  auto const r = rows();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], 7.0);
  EXPECT_TRUE(std::isnan(r[2]));
}

TEST_F(DaqGrid, AComplexSpectrumPutsTheNegativeFrequenciesFirst) {
  in.subscribe(kPath, "xiy.fft.real");
  auto meta = record(0.0);
  auto& node = meta->getNodesMap().at(kPath);
  node->addFFTReq("xiy", 1.0 / 60e6, 100, 0, 1, SpectrumSource::complex, FftWindowType::hann,
                  std::nan(""), 0, 0.0);
  auto& request = node->getFFTReqs().at("xiy");
  request.setFFTSize(8);
  request.setResultSize(8);
  // Bin k holds the value k, so each output column tells which bin it came from.
  for (int k = 0; k < 8; ++k) request.getFFTResult().emplace_back(k, 0.0);
  in.output(meta);
  auto const& chunk = grid("xiy.fft.real").getLastDataChunk();
  ASSERT_EQ(chunk.data.size(), 8u);
  // Bins 5, 6, 7 are the frequencies -3, -2, -1 of an 8-point transform; bin 4, the Nyquist bin,
  // is not among these seven.
  std::vector<double> const expected{5, 6, 7, 0, 1, 2, 3};
  for (std::size_t c = 0; c < expected.size(); ++c) EXPECT_EQ(chunk.data[c].value, expected[c]) << c;
  // Samples 100 ticks apart and 8 points give 75 kHz per bin, so column 0 lies at -225 kHz.
  double const df = 60e6 / (100.0 * 8);
  EXPECT_DOUBLE_EQ(grid("xiy.fft.real").getLastChunkHeader()->gridColOffset, -3 * df);
}

TEST_F(DaqGrid, TheAcquisitionEndsAfterCountGrids) {
  in.setInt("count", 2);
  in.subscribe(kPath, "x");
  in.output(record(1));
  EXPECT_FALSE(in.finished());
  EXPECT_DOUBLE_EQ(in.progress(), 0.5);
  in.output(record(2));
  EXPECT_TRUE(in.finished());
  EXPECT_DOUBLE_EQ(in.progress(), 1.0);
  EXPECT_EQ(grid().size(), 2u);
}

TEST_F(DaqGrid, TheHistoryKeepsTheNewestGrids) {
  in.setInt("endless", 1);
  in.setInt("historylength", 3);
  in.subscribe(kPath, "x");
  for (int k = 1; k <= 5; ++k) in.output(record(k));
  ASSERT_EQ(grid().size(), 3u);
  std::vector<double> kept;
  for (auto const& chunk : grid()) kept.push_back(chunk->data.front().value);
  EXPECT_EQ(kept, (std::vector<double>{3, 4, 5}));
  // Without a history length every grid stays until read.
  in.setInt("historylength", 0);
  for (int k = 6; k <= 7; ++k) in.output(record(k));
  // Three grids kept from before plus two new ones; looking through `grid()` removes none.
  EXPECT_EQ(grid().size(), 5u);
}

}  // namespace
}  // namespace tolva
