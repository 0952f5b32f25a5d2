/*
 * Keeps, for a current range, the indices of the ranges its short, open and load data are borrowed
 * from, and tells from them whether a step was measured: an empty list means it was. The
 * 4-terminal and 2-terminal lists are independent until transfer4Tto2T overwrites the second set
 * with the first. Messages joins its collected texts into one string.
 */
#include "modules/impedance/calib_range.h"

#include <iomanip>
#include <sstream>

namespace tolva::detail {

CalibRange::CalibRange(float voltageRange_, float currentRange_)
    : voltageRange(voltageRange_), currentRange(currentRange_), inputRange(currentRange_) {}

CalibRange::CalibRange(float voltageRange_, float currentRange_, long currentGain_, long voltageGain_)
    : voltageRange(voltageRange_),
      currentRange(currentRange_),
      inputRange(static_cast<float>(static_cast<double>(voltageGain_) *
                                    (static_cast<double>(currentGain_) * static_cast<double>(currentRange_)))),
      currentGain(currentGain_),
      voltageGain(voltageGain_) {}

bool CalibRange::isStepCalibrated4T(std::uint64_t step) const {
  if (step == 0) return shortRefs4T.empty();
  if (step == 1) return openRefs4T.empty();
  // A range has one load step: with loadStep4T at 3, step 2 gives false even when loadRefs4T is
  // empty.
  return loadStep4T == step && loadRefs4T.empty();
}

bool CalibRange::isStepCalibrated2T(std::uint64_t step) const {
  if (step == 0) return shortRefs2T.empty();
  if (step == 1) return openRefs2T.empty();
  return loadStep2T == step && loadRefs2T.empty();
}

std::vector<std::uint64_t> const& CalibRange::reference4T(std::uint64_t step) const {
  // Steps from 2 up share the load list, whatever loadStep4T holds.
  return step == 0 ? shortRefs4T : step == 1 ? openRefs4T : loadRefs4T;
}

std::vector<std::uint64_t> const& CalibRange::reference2T(std::uint64_t step) const {
  return step == 0 ? shortRefs2T : step == 1 ? openRefs2T : loadRefs2T;
}

void CalibRange::transfer4Tto2T() {
  shortRefs2T = shortRefs4T;
  openRefs2T = openRefs4T;
  loadRefs2T = loadRefs4T;
  loadStep2T = loadStep4T;
}

std::string Messages::getStr(bool withProgress) const {
  // The progress line goes into a copy, so repeated calls do not pile up such lines in items.
  auto copy = items;
  if (withProgress) {
    std::ostringstream line;
    line << "Progress: " << std::fixed << std::setprecision(0) << progress * 100.0 << "%";
    copy.emplace_back(ImpMessageType::Info, line.str());
  }
  std::string out;
  for (size_t i = 0; i < copy.size(); ++i) {
    if (i > 0) out += '\n';
    out += copy[i].second;
  }
  return out;
}

}  // namespace tolva::detail
