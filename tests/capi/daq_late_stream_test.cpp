// The data acquisition module through the C functions, continuous grids over
// two demodulators while the simulated server holds the second one back by a
// device time, the device clock moved by hand in step with the steady clock
// (the module works in its own time): a lag beyond the bound the modules guide
// names (5 s) makes qxAPIModRead return QX_WARNING_GENERAL once in the run, its
// last error naming the late stream; a lag within the bound, and streams in
// step, leave every read at QX_SUCCESS, the late stream's grids as many and as
// whole as the lead's. No grid with a cell no sample reached is flagged
// finished.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include "capi/library_modules_fixture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

constexpr char kLead[] = "/dev1234/demods/0/sample";
constexpr char kLate[] = "/dev1234/demods/1/sample";
constexpr double kRate = 2000.0;
constexpr double kRowSeconds = 0.05;  // 100 columns of one sample each
constexpr double kLagBound = 5.0;

// What the reads gave of one signal's grids, each as the last read that held it showed it.
struct GridCount {
  int grids = 0;
  int finished = 0;  // with the finished flag
  int whole = 0;     // a sample in every cell
  // Flagged finished with a cell no sample reached.
  int finishedWithHoles = 0;
};

struct Outcome {
  int warnings = 0;
  int others = 0;  // statuses neither success nor the warning
  std::string warningText;
  GridCount lead;
  GridCount late;
};

// One grid as a read showed it: flagged finished, a sample in every cell.
struct GridState {
  bool finished = false;
  bool whole = false;
};
// A signal's grids by the time their frame starts.
using Grids = std::map<std::uint64_t, GridState>;

GridCount countOf(Grids const& grids) {
  GridCount count;
  for (auto const& [start, grid] : grids) {
    ++count.grids;
    count.finished += grid.finished ? 1 : 0;
    count.whole += grid.whole ? 1 : 0;
    count.finishedWithHoles += grid.finished && !grid.whole ? 1 : 0;
  }
  return count;
}

class DaqLateStream : public LibraryModulesOnSim, public ::testing::WithParamInterface<double> {
 protected:
  DaqLateStream() : LibraryModulesOnSim({"dev1234"}) {}

  // Runs `grids` grids of 10 rows with the second stream `lag` seconds behind; reads after every move of the
  // clock, and once more after the run.
  Outcome run(double lag, int grids) {
    Outcome outcome;
    for (auto const* demod : {"/dev1234/demods/0", "/dev1234/demods/1"}) {
      EXPECT_EQ(qxAPISetValueD(conn, (std::string(demod) + "/rate").c_str(), kRate), QX_SUCCESS) << lastError(conn);
      EXPECT_EQ(qxAPISetValueI(conn, (std::string(demod) + "/enable").c_str(), 1), QX_SUCCESS) << lastError(conn);
    }
    double const clockbase = nodeDouble("/dev1234/clockbase");
    if (lag > 0) server.holdStreamBack(kLate, static_cast<std::uint64_t>(std::llround(lag * clockbase)));
    QXModuleHandle const h = create("dataAcquisitionModule");
    EXPECT_EQ(qxAPIModSetString(conn, h, "device", "dev1234"), QX_SUCCESS) << lastError(conn);
    for (auto const& [path, value] :
         {std::pair{"type", 0}, {"grid/mode", 4}, {"grid/cols", 100}, {"grid/rows", 10}, {"count", grids}}) {
      EXPECT_EQ(qxAPIModSetIntegerData(conn, h, path, value), QX_SUCCESS) << lastError(conn);
    }
    EXPECT_EQ(qxAPIModSetDoubleData(conn, h, "duration", kRowSeconds), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(qxAPIModSubscribe(conn, h, (std::string(kLead) + ".x").c_str()), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(qxAPIModSubscribe(conn, h, (std::string(kLate) + ".x").c_str()), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(qxAPIModExecute(conn, h), QX_SUCCESS) << lastError(conn);
    Grids lead, late;
    auto const read = [&] {
      QXResult_enum const code = qxAPIModRead(conn, h, "");
      if (code == QX_WARNING_GENERAL) {
        ++outcome.warnings;
        outcome.warningText = lastError(conn);
      } else if (code != QX_SUCCESS) {
        ++outcome.others;
      }
      takeGrids(h, {{std::string(kLead) + ".x", &lead}, {std::string(kLate) + ".x", &late}});
    };
    // The device clock keeps pace with the steady clock, as a server's does: the module works in its own time.
    auto const start = std::chrono::steady_clock::now();
    double seconds = 0;
    EXPECT_TRUE(waitUntil(
        "the run's end",
        [&] {
          QXIntegerData finished = 0;
          EXPECT_EQ(qxAPIModFinished(conn, h, &finished), QX_SUCCESS) << lastError(conn);
          return finished != 0;
        },
        [&] {
          double const now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (now >= seconds + kRowSeconds) {
            server.advanceToSeconds(seconds += kRowSeconds);
            read();
          }
        }));
    read();
    outcome.lead = countOf(lead);
    outcome.late = countOf(late);
    EXPECT_EQ(qxAPIModClear(conn, h), QX_SUCCESS) << lastError(conn);
    return outcome;
  }

  // Takes the grids of each signal named from the snapshot of the last read (which one walk steps through).
  void takeGrids(QXModuleHandle h, std::map<std::string, Grids*> const& signals) {
    char path[256];
    std::uint32_t type = 0;
    std::uint64_t chunks = 0;
    QXModuleEvent* event = nullptr;
    while (qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks) == QX_SUCCESS) {
      auto const signal = signals.find(path);
      if (signal == signals.end()) continue;
      auto& grids = *signal->second;
      for (std::uint64_t i = 0; i < chunks; ++i) {
        EXPECT_EQ(qxAPIModGetChunk(conn, h, i, &event), QX_SUCCESS) << lastError(conn);
        bool whole = event->count == event->header->gridRows * event->header->gridCols;
        for (std::uint32_t k = 0; k < event->count; ++k) {
          double const value =
              type == QXVT_DOUBLE_DATA_TS ? event->value.doubleDataTS[k].value : event->value.doubleData[k];
          whole = whole && std::isfinite(value);
        }
        grids[event->header->createdTimestamp] = GridState{(event->header->flags & 1U) != 0, whole};
      }
    }
    if (event != nullptr) {
      EXPECT_EQ(qxAPIModEventDeallocate(conn, h, event), QX_SUCCESS);
    }
  }
};

TEST_P(DaqLateStream, ReadWarnsOnceARunOnlyBeyondTheLagBound) {
  double const lag = GetParam();
  // Beyond the bound, grids until the late stream has come and a second after.
  int const grids = lag > kLagBound ? static_cast<int>((lag + 1.0) / (10 * kRowSeconds)) + 1 : 3;
  Outcome const outcome = run(lag, grids);
  EXPECT_EQ(outcome.others, 0);
  EXPECT_EQ(outcome.lead.grids, grids);
  // A grid with a cell no sample reached is never flagged finished.
  EXPECT_EQ(outcome.lead.finishedWithHoles, 0);
  EXPECT_EQ(outcome.late.finishedWithHoles, 0);
  if (lag > kLagBound) {
    EXPECT_EQ(outcome.warnings, 1);
    EXPECT_NE(outcome.warningText.find(kLate), std::string::npos) << outcome.warningText;
  } else {
    EXPECT_EQ(outcome.warnings, 0) << outcome.warningText;
    // Within the bound the late stream's rows are waited for: its grids are as many and as whole as the lead's.
    for (auto const* count : {&outcome.lead, &outcome.late}) {
      EXPECT_EQ(count->grids, grids);
      EXPECT_EQ(count->finished, grids);
      EXPECT_EQ(count->whole, grids);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lags, DaqLateStream, ::testing::Values(0.0, 0.5, 2.0, 4.5, kLagBound + 0.5),
                         [](auto const& info) {
                           if (info.param == 0.0) return std::string("InStep");
                           if (info.param > kLagBound) return std::string("BeyondTheBound");
                           return "WithinTheBoundBy" + std::to_string(static_cast<int>(info.param * 10)) + "Tenths";
                         });

}  // namespace
}  // namespace tolva::testing
