#pragma once

// One current range of a compensation with the references by which it borrows the data of other ranges, and
// the messages the impedance module shows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolva::detail {

class CalibRange {
 public:
  CalibRange(float voltageRange, float currentRange);
  // inputRange = voltageGain × (currentGain × currentRange), in double precision, stored as float.
  CalibRange(float voltageRange, float currentRange, long currentGain, long voltageGain);

  void setShortRef4T(std::uint64_t index) { shortRefs4T.push_back(index); }
  void setOpenRef4T(std::uint64_t index) { openRefs4T.push_back(index); }
  void setLoadRef4T(std::uint64_t index) { loadRefs4T.push_back(index); }
  void setShortRef4T(std::uint64_t a, std::uint64_t b, std::uint64_t c) { shortRefs4T.insert(shortRefs4T.end(), {a, b, c}); }
  void setOpenRef4T(std::uint64_t a, std::uint64_t b, std::uint64_t c) { openRefs4T.insert(openRefs4T.end(), {a, b, c}); }
  void setLoadRef4T(std::uint64_t a, std::uint64_t b, std::uint64_t c) { loadRefs4T.insert(loadRefs4T.end(), {a, b, c}); }
  void setShortRef2T(std::uint64_t index) { shortRefs2T.push_back(index); }
  void setLoadRef2T(std::uint64_t index) { loadRefs2T.push_back(index); }
  void setLoadStep4T(std::uint64_t step) { loadStep4T = step; }
  void setLoadStep2T(std::uint64_t step) { loadStep2T = step; }

  // Step 0 short, 1 open, 2 and up a load step: measured (not derived) in that step.
  bool isStepCalibrated4T(std::uint64_t step) const;
  bool isStepCalibrated2T(std::uint64_t step) const;
  std::vector<std::uint64_t> const& reference4T(std::uint64_t step) const;
  std::vector<std::uint64_t> const& reference2T(std::uint64_t step) const;
  // The 2-terminal lists and load step become those of 4 terminals.
  void transfer4Tto2T();

  float voltageRange;
  float currentRange;
  float inputRange;
  std::int64_t currentGain = 1;
  std::int64_t voltageGain = 1;
  double taOffset = 0.0;
  std::vector<std::uint64_t> shortRefs4T;
  std::vector<std::uint64_t> openRefs4T;
  std::vector<std::uint64_t> loadRefs4T;
  std::vector<std::uint64_t> shortRefs2T;
  std::vector<std::uint64_t> openRefs2T;
  std::vector<std::uint64_t> loadRefs2T;
  std::uint64_t loadStep4T = 2;
  std::uint64_t loadStep2T = 2;
};

enum class ImpMessageType : std::int32_t { Info = 0, Warning = 1, Error = 2 };

class Messages {
 public:
  void add(ImpMessageType type, std::string text) { items.emplace_back(type, std::move(text)); }
  void add(double value) { progress = value; }
  void clear() { items.clear(); }
  // The texts, one a line; with the progress, a last line "Progress: N%".
  std::string getStr(bool withProgress) const;

  std::vector<std::pair<ImpMessageType, std::string>> items;
  double progress = -1.0;
};

}  // namespace tolva::detail
