// The impedance module's checks of the user's load values and of each measured reference trace.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/format_double.h"
#include "modules/impedance/impedance_module.h"

namespace tolva {

namespace {

using detail::ImpMessageType;


// "%0.2f %s<unit>" of a value scaled to its SI prefix.
std::string scaled(char const* format, double value, std::string const& unit) {
  auto const [prefix, factor] = calculatePrefix(value, unit);
  // The format has to take exactly two arguments, the scaled number and then the prefix, because
  // boost::format throws by default when the count differs.
  return (boost::format(format) % (value * factor) % prefix).str();
}

}  // namespace

// Decides which rule validateLoadValues applies: the single check of loads[3] when this is true,
// otherwise the checks of the first three loads.
bool ImpedanceModule::isHighLoadCompensation() const {
  return params.highImpedanceLoad && detail::modeHasLoad(params.mode) && !params.currentInputAux;
}

void ImpedanceModule::renderMessages(bool withProgress) { messageParam->set(messages.getStr(withProgress)); }

// Returns false if a load value is unusable. The three-load checks don't stop at the first
// problem, so one call reports every value and pair that fails.
bool ImpedanceModule::validateLoadValues() {
  auto const& loads = params.loads;
  bool const lll = params.mode == ImpedanceCalibMode::lll;
  // Outside lll mode the load values are checked only with a high-impedance load.
  if (!lll && !params.highImpedanceLoad) return true;
  auto const add = [this](std::string const& text) { report(ImpMessageType::Info, text, logging::Severity::status); };
  if (isHighLoadCompensation()) {
    // The limit lies 2% under the 100k that the message asks for, so a resistor entered as 99k
    // passes and one of 97k is refused.
    if (loads[3].first >= 98000.0) return true;
    add("Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
    return false;
  }
  // One second value above 1e-10 among the three loads skips all the resistance checks below, for
  // the other two loads as well.
  if (loads[0].second > 1e-10 || loads[1].second > 1e-10 || loads[2].second > 1e-10) return true;
  bool ok = true;
  for (int k = 0; k < 3; ++k) {
    double const r = loads[k].first;
    if (r < 0.1) {
      add("Load R" + std::to_string(k + 1) + " is too close to the Short. Please set it above 100m&#8486;.");
      ok = false;
    } else if (r > 1e8) {
      add("Load R" + std::to_string(k + 1) + " is too close to the Open. Please set it below 100M&#8486;.");
      ok = false;
    }
  }
  double const r1 = loads[0].first;
  double const r2 = loads[1].first;
  double const r3 = loads[2].first;
  // Two loads count as close when they are less than a factor of ten apart, and the limits
  // themselves pass. 1k against 5k gives 0.2 and is refused; 100 against 10k gives 0.01 and is
  // accepted.
  auto const close = [](double ratio) { return ratio > 0.1 && ratio < 10.0; };
  // The guard avoids a division by zero. A zero R2 has already been reported by the range check
  // above, so skipping the ratio hides nothing.
  if (r2 > 0.0 && close(r1 / r2)) {
    add("Load values R1 and R2 are too close to each other.");
    ok = false;
  }
  if (r3 > 0.0) {
    if (close(r1 / r3)) {
      add("Load values R1 and R3 are too close to each other.");
      ok = false;
    }
    if (close(r2 / r3)) {
      add("Load values R2 and R3 are too close to each other.");
      ok = false;
    }
  }
  return ok;
}

// Averages the resistance over the low frequencies and the capacitance or inductance over the
// decade above `split`, reports both, and with `check` set throws when the resistance is
// implausible. Frequencies must ascend, since the loop ends at the first one past the band. The
// other vectors are read with at(), so one that is too short throws std::out_of_range.
void ImpedanceModule::validateTrace(std::vector<double> const& frequency, std::vector<double> const& realPart,
                                    std::vector<double> const& imaginaryPart, std::pair<double, double> const& load,
                                    std::vector<std::uint64_t> const& flags, bool twoTerminal, bool check) {
  auto const [resistance, capacitance] = load;
  // Loads of 10 pF or more are not judged or even reported. The negated comparison also returns
  // for a NaN capacitance.
  if (!(capacitance < 1e-11)) return;
  bool const parallel = resistance > 100.0;
  // For a parallel model the split is the corner frequency of the resistance with 10 pF, but at
  // least 2 kHz. 1 MOhm gives about 15.9 kHz, so Cp is averaged from there up to 159 kHz; 100 MOhm
  // would give 159 Hz and is raised to 2 kHz.
  double const split = parallel ? std::max(1.0 / (2.0 * std::numbers::pi * resistance * 1e-11), 2000.0) : 2000.0;
  double mainSum = 0.0;
  std::size_t mainCount = 0;
  double reactiveSum = 0.0;
  std::size_t reactiveCount = 0;
  bool underflow = false;
  for (std::size_t i = 0; i < frequency.size(); ++i) {
    double const f = frequency[i];
    if (f >= 10.0 * split) break;
    double const omega = 2.0 * std::numbers::pi * f;
    if (f < split) {
      // A small parallel resistance can put the split above 100 kHz: 10 kOhm gives about 1.59 MHz.
      // Points from 100 kHz up to the split then enter neither average.
      if (f >= 100000.0) continue;
      double const re = realPart.at(i);
      double const im = imaginaryPart.at(i);
      if (parallel) {
        // Rp is |Z|^2 / |Re Z|, so re = 300 and im = -400 give 250000 / 300, about 833 Ohm. Points
        // with almost no real part are left out, as the quotient would explode.
        if (std::abs(re) >= 1e-12) {
          mainSum += (re * re + im * im) / std::abs(re);
          ++mainCount;
        }
        // One flagged point in the resistance band is enough, even if its real part was too small
        // to enter the average.
        if ((flags.at(i) & 0x1000040u) != 0) underflow = true;
      } else {
        mainSum += re;
        ++mainCount;
      }
    } else {
      double const re = realPart.at(i);
      double const im = imaginaryPart.at(i);
      // Cp is the susceptance divided by omega. With re = 0, im = -1000 and omega = 1e6 it is 1000
      // / (1e6 * 1e6) = 1 nF. Points with an inductive sign are skipped here, and capacitive ones
      // in the series branch, so they can't cancel the average.
      if (parallel && im < 0.0) {
        reactiveSum += -im / (omega * (re * re + im * im));
        ++reactiveCount;
      } else if (!parallel && im > 0.0) {
        reactiveSum += im / omega;
        ++reactiveCount;
      }
    }
  }
  // An average without points is NaN. The counts, not the averages, must decide whether a value
  // exists, because every ordered comparison with NaN is false.
  double const mainAvg = mainCount == 0 ? std::nan("") : mainSum / static_cast<double>(mainCount);
  double const reactiveAvg = reactiveCount == 0 ? std::nan("") : reactiveSum / static_cast<double>(reactiveCount);

  bool const internal = params.mode == ImpedanceCalibMode::internal;
  std::string text = internal ? std::string(twoTerminal ? "2T" : "4T") + " measurement " : "Measurement ";
  char const* mainName = parallel ? "Rp" : "Rs";
  text += mainCount == 0 ? std::string(mainName) + " = NaN "
                         : std::string(mainName) + " = " + scaled("%0.2f %s&#8486;, ", mainAvg, "&#8486;");
  text += scaled("(target %0.0f %s&#8486;), ", resistance, "&#8486;");
  if (parallel) {
    text += reactiveCount == 0 ? std::string("Cp = NaN") : "Cp = " + scaled("%0.3f %sF", reactiveAvg, "F");
  } else {
    text += reactiveCount == 0 ? std::string("Ls = NaN") : "Ls = " + scaled("%0.3f %sH", reactiveAvg, "H");
  }
  if (internal) {
    auto const [currentPrefix, currentFactor] = calculatePrefix(lastCurrentRange, "A");
    auto const [voltagePrefix, voltageFactor] = calculatePrefix(lastVoltageRange, "V");
    text += (boost::format(", (%0.2f%sA / %0.2f%sV).") % (lastCurrentRange * currentFactor) % currentPrefix %
             (lastVoltageRange * voltageFactor) % voltagePrefix)
                .str();
  }
  // Reported before the checks, so the measured values are on record even when one of the
  // exceptions below ends the validation.
  report(ImpMessageType::Info, text, logging::Severity::status);
  if (!check) return;

  if (mainCount != 0) {
    // Tested ahead of the tolerance, so that an open terminal gets its own explanation instead of
    // a general out-of-range message.
    if (underflow) {
      BOOST_THROW_EXCEPTION(Exception(
          "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a 4T carrier is used "
          "for open calibration by mistake."));
    }
    // A two-terminal internal measurement is expected to read 100 Ohm more than the load itself.
    double const offset = twoTerminal && internal ? 100.0 : 0.0;
    if (params.mode == ImpedanceCalibMode::lll || params.step == 2 || params.step == 3) {
      double const target = offset + resistance;
      // The band is 5% either way: a 1 kOhm load with the 100 Ohm offset has a target of 1100 and
      // passes from 1045 to 1155.
      if (mainAvg < 0.95 * target || mainAvg > 1.05 * target) {
        BOOST_THROW_EXCEPTION(Exception(std::string("Measurement value out of tolerance. ") +
                                        (resistance < 1000.0 ? "Try to use a calibration resistor > 1k&#8486;." : "")));
      }
    } else if (resistance > 1e6) {
      // For a target above 1 MOhm only a lower bound applies, since an open has no meaningful
      // upper value.
      if (mainAvg < 950000.0) BOOST_THROW_EXCEPTION(Exception("Too small measurement value during calibration."));
    } else if (mainAvg > 1.05 * (offset + 10.0)) {
      // The remaining targets have only an upper bound: 10.5 Ohm, or 115.5 Ohm with the
      // two-terminal offset.
      BOOST_THROW_EXCEPTION(Exception("Too big measurement value during calibration."));
    }
  }

  // Mode o is left out because dropping the Open there would leave no compensation step.
  if (params.step == 1 && detail::modeHasOpen(params.mode) && params.mode != ImpedanceCalibMode::o) {
    if (reactiveCount == 0 || !parallel) {
      TOLVA_LOG(warning) << "Could not validate Open measurement as no Cp data available";
    } else if (reactiveAvg < 4e-12) {
      messages.add(ImpMessageType::Warning, "Will ignore Open of User Compensation as Cp = " +
                                                scaled("%0.3f %sF", reactiveAvg, "F") + " is small.");
      TOLVA_LOG(warning) << "Ignore Open of User Compensation as parasitics don't differ from pure device parasitics.";
      // Only the mode in the trace header loses its Open, for example sol becomes sl; params.mode
      // keeps what the user chose.
      switch (params.mode) {
        case ImpedanceCalibMode::so: traces.header.mode = ImpedanceCalibMode::s; break;
        case ImpedanceCalibMode::sol: traces.header.mode = ImpedanceCalibMode::sl; break;
        case ImpedanceCalibMode::ol: traces.header.mode = ImpedanceCalibMode::l; break;
        default: traces.header.mode = params.mode; break;
      }
    }
  }
}

}  // namespace tolva
