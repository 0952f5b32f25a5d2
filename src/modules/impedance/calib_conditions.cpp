/*
 * Builds the range lists that compensations of the KX4 and JV families walk through, and computes
 * the JV open-circuit impedance table from a few known points. A range list is made anew on each
 * call as a vector of CalibRange, from a table of rows or a few literals, and references are then
 * filled in where a range has them. The two internal lists keep their rows in local statics, so
 * the rows are built at the first call and shared by later ones, while the returned ranges belong
 * to the caller.
 */
#include "modules/impedance/calib_conditions.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/utils/never_destroyed.h"

namespace tolva::detail {

namespace {

using Refs = std::vector<std::uint64_t>;

// Replaces the whole list, so an empty entry in a row leaves an empty list whatever the range held
// before.
void setRefs(std::vector<std::uint64_t>& list, Refs const& refs) { list = refs; }

// One row of the JV internal table: the 4-terminal short and load references, the 2-terminal ones.
struct JvInternalRow {
  Refs short4T;
  Refs load4T;
  Refs short2T;
  Refs load2T;
};

}  // namespace

std::vector<CalibRange> kx4InternalCalibRanges() {
  struct Row {
    float voltage;
    float current;
    long currentGain;
    long voltageGain;
    Refs short4T;
    Refs load4T;
  };
  static std::vector<Row> const& rows = neverDestroyed<std::vector<Row>>(std::vector<Row>{
      {1.5f, 0.01f, 100, 1, {}, {}},
      {1.0f, 0.01f, 100, 1, {}, {}},
      {0.3f, 0.01f, 100, 1, {}, {1, 6, 5}},
      {0.05f, 0.01f, 100, 1, {}, {1, 7, 5}},
      {1.5f, 0.001f, 1000, 1, {}, {}},
      {1.0f, 0.001f, 1000, 1, {}, {}},
      {0.3f, 0.001f, 1000, 1, {}, {}},
      {0.05f, 0.001f, 1000, 1, {}, {}},
      {1.5f, 0.0001f, 1000, 1, {10, 4, 6}, {10, 4, 6}},
      {1.0f, 0.0001f, 1000, 1, {10, 5, 6}, {10, 5, 6}},
      {0.3f, 0.0001f, 1000, 1, {}, {}},
      {0.05f, 0.0001f, 1000, 1, {}, {}},
      {1.5f, 1e-05f, 1000, 10, {15, 4, 7}, {15, 4, 7}},
      {1.0f, 1e-05f, 1000, 10, {15, 5, 7}, {15, 5, 7}},
      {0.3f, 1e-05f, 1000, 10, {15, 10, 11}, {15, 10, 11}},
      {0.05f, 1e-05f, 1000, 10, {}, {}},
  });
  std::vector<CalibRange> ranges;
  for (auto const& row : rows) {
    CalibRange range(row.voltage, row.current, row.currentGain, row.voltageGain);
    setRefs(range.shortRefs4T, row.short4T);
    setRefs(range.loadRefs4T, row.load4T);
    ranges.push_back(range);
  }
  // Runs after the references are set, because it derives the 2-terminal lists from the 4-terminal
  // ones; a reference added to a range later would be missing from its 2-terminal side.
  for (auto& range : ranges) range.transfer4Tto2T();
  return ranges;
}

std::vector<CalibRange> kx4UserCalibRanges() {
  CalibRange range(1.0f, 0.01f, 100, 1);
  range.transfer4Tto2T();
  return {range};
}

std::vector<CalibRange> jvInternalCalibRanges() {
  static std::vector<JvInternalRow> const& rows = neverDestroyed<std::vector<JvInternalRow>>(std::vector<JvInternalRow>{
      {{}, {}, {}, {}},
      {{}, {}, {0}, {0}},
      {{}, {}, {0}, {0}},
      {{}, {2, 15, 14}, {0}, {0}},
      {{}, {2, 16, 14}, {0}, {0}},
      {{}, {2, 17, 14}, {0}, {0}},
      {{10, 0, 4}, {}, {}, {}},
      {{10, 1, 4}, {}, {6}, {6}},
      {{10, 2, 4}, {}, {6}, {6}},
      {{10, 3, 4}, {8, 15, 14}, {6}, {6}},
      {{}, {8, 16, 14}, {6}, {6}},
      {{}, {8, 17, 14}, {6}, {6}},
      {{17, 0, 5}, {}, {}, {}},
      {{17, 1, 5}, {}, {12}, {12}},
      {{17, 2, 5}, {}, {12}, {12}},
      {{17, 3, 5}, {}, {12}, {12}},
      {{17, 4, 5}, {}, {12}, {12}},
      {{}, {}, {12}, {12}},
      {{12}, {20, 12, 14}, {12}, {}},
      {{13}, {20, 13, 14}, {12}, {18}},
      {{14}, {}, {12}, {18}},
      {{15}, {22, 15, 16}, {12}, {18}},
      {{16}, {}, {12}, {18}},
      {{17}, {22, 17, 16}, {12}, {18}},
      {{12}, {}, {12}, {}},
      {{13}, {}, {12}, {24}},
      {{14}, {}, {12}, {24}},
      {{15}, {}, {12}, {24}},
      {{16}, {}, {12}, {24}},
      {{17}, {}, {12}, {24}},
      {{12}, {33, 24, 27}, {12}, {}},
      {{13}, {33, 25, 27}, {12}, {30}},
      {{14}, {33, 26, 27}, {12}, {30}},
      {{15}, {}, {12}, {30}},
      {{16}, {33, 28, 27}, {12}, {30}},
      {{17}, {33, 29, 27}, {12}, {30}},
  });
  static constexpr std::array<float, 6> currents{0.01f, 0.001f, 0.0001f, 1e-05f, 1e-06f, 1e-07f};
  static constexpr std::array<float, 6> voltages{3.0f, 1.0f, 0.3f, 0.1f, 0.03f, 0.01f};
  std::vector<CalibRange> ranges;
  for (std::size_t i = 0; i < currents.size(); ++i) {
    for (std::size_t j = 0; j < voltages.size(); ++j) {
      // The rows stand in the order of these two loops, six voltages for each current, so a row
      // moved in the table changes range. With i = 2 and j = 1 it is row 13, {17, 1, 5}, for
      // 0.0001 and 1.0.
      auto const& row = rows[6 * i + j];
      CalibRange range(voltages[j], currents[i]);
      setRefs(range.shortRefs4T, row.short4T);
      setRefs(range.loadRefs4T, row.load4T);
      setRefs(range.shortRefs2T, row.short2T);
      setRefs(range.loadRefs2T, row.load2T);
      ranges.push_back(range);
    }
  }
  return ranges;
}

std::vector<CalibRange> jvUserCalibRanges() {
  std::vector<CalibRange> ranges{CalibRange(3.0f, 0.01f), CalibRange(3.0f, 0.0001f), CalibRange(3.0f, 1e-06f)};
  // Starts at 1: the first range has no short or open reference, and the later two get reference 0
  // for both. The load is left as constructed.
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    ranges[k].setShortRef4T(0);
    ranges[k].setOpenRef4T(0);
  }
  return ranges;
}

std::vector<CalibRange> jvHighLoadCalibRanges() {
  std::vector<CalibRange> ranges;
  for (float const current : {0.01f, 0.001f, 0.0001f, 1e-05f, 1e-06f, 1e-07f}) {
    CalibRange range(3.0f, current);
    // The list is empty only for the first current, so that range goes in without references and
    // the other five get reference 0.
    if (!ranges.empty()) {
      range.setShortRef4T(0);
      range.setOpenRef4T(0);
    }
    ranges.push_back(range);
  }
  // Applies to the 1e-07 range alone, which is the last one pushed, so it has to follow the loop.
  ranges.back().setLoadStep4T(3);
  return ranges;
}

std::vector<std::complex<double>> jvOpenReference(bool revision13) {
  // The tables are known at these points; between them log |X| and log |Y| run linearly in the point index
  // (a capacitance of about 0.3 pF with its loss), which reproduces the known points exactly.
  struct Anchor {
    int point;
    double x;
    double y;
  };
  static constexpr std::array<Anchor, 5> rev13{{{0, 27798438.482721, -6172510269.605996},
                                                {1, 26214154.262683, -5821822426.363943},
                                                {100, 243390.49966, -17926620.214892},
                                                {199, 3496.861659, -56466.512887},
                                                {200, 3408.314895, -53241.559252}}};
  static constexpr std::array<Anchor, 5> later{{{0, 98096604.616587, -5916279822.517369},
                                                {1, 74480963.058932, -5582498263.20686},
                                                {100, 303254.898441, -17228657.970168},
                                                {199, 2161.076182, -55055.800473},
                                                {200, 2141.626623, -51916.413982}}};
  auto const& anchors = revision13 ? rev13 : later;
  std::vector<std::complex<double>> table;
  table.reserve(201);
  for (int k = 0; k <= 200; ++k) {
    // Finds the segment that holds point k. The bound on a stops it at 3, so hi exists even for
    // the last point: k = 50 lies between points 1 and 100 with t = 49 / 99, and k = 200 gives the
    // segment from 199 to 200 with t = 1.
    std::size_t a = 0;
    while (a + 2 < anchors.size() && anchors[a + 1].point <= k) ++a;
    auto const& lo = anchors[a];
    auto const& hi = anchors[a + 1];
    double const t = static_cast<double>(k - lo.point) / (hi.point - lo.point);
    double const x = std::exp(std::log(lo.x) + t * (std::log(hi.x) - std::log(lo.x)));
    // The imaginary parts are negative and have no real logarithm, so the sign is taken off before
    // and put back after.
    double const y = -std::exp(std::log(-lo.y) + t * (std::log(-hi.y) - std::log(-lo.y)));
    // At a known point the tabulated value itself is taken, since exp(log(x)) may differ from x in
    // the last digits.
    table.emplace_back(k == lo.point ? lo.x : k == hi.point ? hi.x : x, k == lo.point ? lo.y : k == hi.point ? hi.y : y);
  }
  return table;
}

}  // namespace tolva::detail
