#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/path_signal_pair.h"
#include "modules/framework/subscription_info.h"

namespace tolva {

// Which value of a sample a signal records (DataAcquisitionModuleSigInfo::kind).
enum class DaqSignalKind : std::int32_t { value = 0, complex = 1, phase = 2, frequencyDeviation = 3 };
// What a spectrum shows of its complex bins (DataAcquisitionModuleSigInfo::selector).
enum class DaqSelector : std::int32_t { none = 0, real = 1, imag = 2, abs = 3, phase = 4, filterOutput = 5 };

// What the data acquisition module keeps about one subscribed signal: which
// value of each sample it records and what it does with it.
class DataAcquisitionModuleSigInfo : public ModuleSigInfo {
 public:
  DataAcquisitionModuleSigInfo(std::string signalName, bool fft, bool avg, bool pwr, bool std,
                               std::uint64_t signalIndex, std::uint64_t secondIndex, std::int32_t kind,
                               std::int32_t selector)
      : signalName(std::move(signalName)),
        fft(fft),
        avg(avg),
        pwr(pwr),
        std(std),
        signalIndex(signalIndex),
        secondIndex(secondIndex),
        kind(kind),
        selector(selector) {}

  void appendSignals(std::vector<unsigned long>& signals) override;
  // The DAQ information behind a framework pointer; throws tolva::Exception
  // "Signal info missing - check subscription." for an empty one.
  static DataAcquisitionModuleSigInfo& get(std::shared_ptr<ModuleSigInfo> const& info);

  std::string signalName;
  bool fft = false;
  bool avg = false;
  bool pwr = false;
  bool std = false;
  std::uint64_t signalIndex = 0;
  std::uint64_t secondIndex = 0;
  std::int32_t kind = 0;      // a DaqSignalKind
  std::int32_t selector = 0;  // a DaqSelector

  DaqSignalKind signalKind() const { return static_cast<DaqSignalKind>(kind); }
  DaqSelector complexSelector() const { return static_cast<DaqSelector>(selector); }
};

namespace detail {

// (is a demodulator sample path, its index).
std::pair<bool, std::uint64_t> demodIndexFromPath(std::string const& path);
// "real", "imag", "abs" and "phase"; anything else none.
DaqSelector parseComplexSelector(std::string const& text);
// The signal info of a subscription, or none (logged) when the module cannot record it; `reason`, when given,
// then receives why.
std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> analysePathSignal(PathSignalPair pair,
                                                                               std::string* reason = nullptr);
std::shared_ptr<DataAcquisitionModuleSigInfo> getDummySigInfo(std::string const& signalName);

}  // namespace detail
}  // namespace tolva
