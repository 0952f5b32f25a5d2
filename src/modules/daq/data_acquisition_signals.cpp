// The signals the data acquisition module records: what it accepts for each
// kind of node, the demodulator companion subscriptions, and the recording
// node of a subscribed path.
#include <algorithm>
#include <string>
#include <unordered_map>

#include <boost/algorithm/string/join.hpp>
#include <boost/lexical_cast.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "base/utils/pather.h"
#include "base/utils/regex.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/framework/clock_base.h"
#include "nodes/core_node_factory.h"
#include "nodes/poll_flags.h"
#include "session/client_session.h"
#include "session/signal_patterns.h"

namespace tolva {

namespace {

using SignalTable = std::unordered_map<std::string, std::uint64_t>;

void addTriggerBits(SignalTable& table) {
  table.insert({{"trigout1", 106},         {"trigout2", 107},        {"trigout3", 104},
                {"trigout4", 105},         {"trigin1", 102},         {"trigin2", 103},
                {"trigin3", 100},          {"trigin4", 101},         {"trigdio0", 100},
                {"trigdio1", 101},         {"trigdemod1phase", 108}, {"trigdemod2phase", 109},
                {"trigdemod4phase", 108},  {"trigdemod8phase", 109}, {"trigawgtrig1", 110},
                {"trigawgtrig2", 111},     {"trigawgtrig3", 112},    {"trigawgtrig4", 113},
                {"trigawgmarker1", 114},   {"trigawgmarker2", 115},  {"trigawgmarker3", 116},
                {"trigawgmarker4", 117},   {"trigawgseq", 118}});
}

SignalTable const& demodSignalIndexRe() {
  static SignalTable const& table = neverDestroyed<SignalTable>([] {
    SignalTable t{{"x", 0},     {"y", 1},      {"r", 2},     {"theta", 3},   {"df", 3},       {"frequency", 4},
                  {"phase", 5}, {"auxin0", 6}, {"auxin1", 7}, {"dio", 8},    {"trigger", 9}, {"xiy", 0}};
    addTriggerBits(t);
    return t;
  }());
  return table;
}

SignalTable const& impedanceSampleSignalIndexRe() {
  static SignalTable const& table = neverDestroyed<SignalTable>([] {
    SignalTable t{{"realz", 0},  {"imagz", 1},  {"absz", 2},  {"phasez", 3}, {"frequency", 4},
                  {"param0", 6}, {"param1", 7}, {"drive", 10}, {"bias", 11}, {"z", 0}};
    addTriggerBits(t);
    return t;
  }());
  return table;
}

SignalTable const& counterSignalIndexRe() {
  static SignalTable const& table = neverDestroyed<SignalTable>([] {
    SignalTable t{{"value", 0}, {"trigin1", 102}, {"trigin2", 103}, {"trigin3", 100}, {"trigin4", 101},
                  {"trigawgtrig1", 110}, {"trigawgtrig2", 111}, {"trigawgtrig3", 112}, {"trigawgtrig4", 113},
                  {"trigawgseq", 118}};
    for (std::uint64_t k = 0; k < 8; ++k) t["triginhd" + std::to_string(k + 1)] = 100 + k;
    return t;
  }());
  return table;
}

SignalTable const& triggerStreamSignalIndexRe() {
  static SignalTable const& table = neverDestroyed<SignalTable>([] {
    SignalTable t;
    for (std::uint64_t k = 0; k < 8; ++k) {
      t["trigin" + std::to_string(k + 1)] = 100 + k;
      t["trigmiss" + std::to_string(k + 1)] = 120 + k;
    }
    for (std::uint64_t k = 0; k < 4; ++k) t["trigawgtrig" + std::to_string(k + 1)] = 110 + k;
    return t;
  }());
  return table;
}

bool matchesPath(std::string const& path, Regex const& re) { return boost::regex_match(path, re); }

std::string daqDemodPath(std::string const& device, std::uint64_t index, char const* leaf) {
  return Pather("device", device).arg("demod", std::to_string(index)).str(std::string("/$device$/demods/$demod$/") +
                                                                          leaf);
}

}  // namespace

void DataAcquisitionModuleSigInfo::appendSignals(std::vector<unsigned long>& signals) {
  auto add = [&signals](std::uint64_t index) {
    if (std::find(signals.begin(), signals.end(), index) == signals.end()) signals.push_back(index);
  };
  add(signalIndex);
  if (signalKind() == DaqSignalKind::complex) add(secondIndex);
}

DataAcquisitionModuleSigInfo& DataAcquisitionModuleSigInfo::get(std::shared_ptr<ModuleSigInfo> const& info) {
  auto* daq = dynamic_cast<DataAcquisitionModuleSigInfo*>(info.get());
  if (daq == nullptr) BOOST_THROW_EXCEPTION(Exception("Signal info missing - check subscription."));
  return *daq;
}

namespace detail {

std::pair<bool, std::uint64_t> demodIndexFromPath(std::string const& path) {
  static Regex const& demodRegex = neverDestroyed<Regex>(R"((\/dev[0-9]+\/demods\/([0-9]+)\/)sample$)", Regex::icase);
  boost::smatch match;
  if (!boost::regex_match(path, match, demodRegex)) return {false, 0};
  return {true, boost::lexical_cast<std::uint64_t>(match[2].str())};
}

DaqSelector parseComplexSelector(std::string const& text) {
  static std::unordered_map<std::string, DaqSelector> const& freqTargets =
      neverDestroyed<std::unordered_map<std::string, DaqSelector>>(
          std::unordered_map<std::string, DaqSelector>{{"real", DaqSelector::real},
                                                       {"imag", DaqSelector::imag},
                                                       {"abs", DaqSelector::abs},
                                                       {"phase", DaqSelector::phase}});
  auto const found = freqTargets.find(text);
  return found == freqTargets.end() ? DaqSelector::none : found->second;
}

std::shared_ptr<DataAcquisitionModuleSigInfo> getDummySigInfo(std::string const& signalName) {
  return std::make_shared<DataAcquisitionModuleSigInfo>(signalName, false, false, false, false, 0, 0, 0, 0);
}

std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> analysePathSignal(PathSignalPair pair,
                                                                               std::string* reason) {
  auto const& path = pair.path;
  auto const& signal = pair.signalBase;
  std::uint64_t index = 0;
  std::uint64_t second = 0;
  DaqSignalKind kind = DaqSignalKind::value;
  // Logged with what the log has always said of it; the reason alone goes to the caller.
  auto reject = [reason](std::string const& why, char const* ignored = " Ignored.",
                         bool asError = true) -> std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> {
    if (asError) {
      TOLVA_LOG(error) << why << ignored;
    } else {
      TOLVA_LOG(warning) << why << ignored;
    }
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  auto lookup = [&signal](SignalTable const& table, std::uint64_t& out) {
    auto const found = table.find(signal);
    if (found == table.end()) return false;
    out = found->second;
    return true;
  };
  if (matchesPath(path, isDemodSignal)) {
    if (!lookup(demodSignalIndexRe(), index)) {
      return reject("Unknown or not supported demod signal '" + signal + "'.");
    }
    if (signal == "xiy") {
      kind = DaqSignalKind::complex;
      second = 1;
    } else if (signal == "theta") {
      kind = DaqSignalKind::phase;
    } else if (signal == "df") {
      kind = DaqSignalKind::frequencyDeviation;
    }
  } else if (matchesPath(path, isImpSignal)) {
    if (signal.empty()) return reject("Node level subscription is not supported for impedance.");
    if (!lookup(impedanceSampleSignalIndexRe(), index)) {
      return reject("Unknown or not supported impedance signal '" + signal + "'.");
    }
    if (signal == "z") {
      kind = DaqSignalKind::complex;
      second = 1;
    } else if (signal == "phasez") {
      kind = DaqSignalKind::phase;
    }
  } else if (matchesPath(path, isAuxInSignal)) {
    if (signal.empty()) return reject("Node level subscription is not supported for auxins.");
    if (signal == "auxin0") {
      index = 0;
    } else if (signal == "auxin1") {
      index = 1;
    } else {
      return reject("Unknown or not supported auxin signal '" + signal + "'.");
    }
  } else if (matchesPath(path, isCntSignal)) {
    if (!lookup(counterSignalIndexRe(), index)) {
      return reject("Unknown or not supported counter signal '" + signal + "'.");
    }
  } else if (matchesPath(path, isTriggerStreamsSignal)) {
    if (!lookup(triggerStreamSignalIndexRe(), index)) {
      return reject("Unknown or not supported trigger signal '" + signal + "'.");
    }
  }

  auto& ops = pair.operations;
  bool fft = false, avg = false, pwr = false, std = false, filter = false;
  DaqSelector selector = DaqSelector::none;
  if (!ops.empty() && ops.front() == "fft") {
    ops.pop_front();
    selector = ops.empty() ? DaqSelector::none : parseComplexSelector(ops.front());
    if (selector == DaqSelector::none) {
      return reject(
          "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or "
          "'phase'.",
          " Signal ignored.");
    }
    ops.pop_front();
    fft = true;
  }
  if (!ops.empty() && ops.front() == "filter") {
    ops.pop_front();
    bool const cartesian =
        selector == DaqSelector::real || selector == DaqSelector::imag || selector == DaqSelector::abs;
    if (!(fft && signal == "xiy" && cartesian)) {
      return reject(
          "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of "
          "demodulator FFT(X+iY).",
          " Signal ignored.");
    }
    selector = DaqSelector::filterOutput;
    filter = true;
  }
  if (!ops.empty() && ops.front() == "pwr") {
    ops.pop_front();
    pwr = true;
  }
  if (!ops.empty() && (ops.front() == "avg" || ops.front() == "std")) {
    (ops.front() == "avg" ? avg : std) = true;
    ops.pop_front();
  }
  if (filter && (pwr || avg || std)) {
    return reject("No further operations can be applied to the filter output.", " Signal ignored.");
  }
  if (!ops.empty()) {
    return reject("Unsupported signal extensions '" + boost::algorithm::join(ops, ".") + "'.", " Signal ignored.",
                  false);
  }
  return std::make_shared<DataAcquisitionModuleSigInfo>(
      signal, fft, avg, pwr, std, index, second, static_cast<std::int32_t>(kind), static_cast<std::int32_t>(selector));
}

}  // namespace detail

std::optional<std::shared_ptr<ModuleSigInfo>> DataAcquisitionModule::subscribeDetail(PathSignalPair const& pair,
                                                                                        bool internal) {
  if (internal) return std::shared_ptr<ModuleSigInfo>(detail::getDummySigInfo(pair.signalBase));
  std::string reason;
  auto info = detail::analysePathSignal(pair, &reason);
  if (!info) {
    // Refused where the caller sees it: a signal the module cannot record would otherwise leave a module that
    // waits for it for ever.
    BOOST_THROW_EXCEPTION(QXAPIException(
        "The data acquisition module cannot record '" + pair.getPathSignal() + "': " + reason +
        " A signal is a node path, a dot and the signal's name (x, y, r, theta, frequency, phase, xiy, ... for a "
        "demodulator), optionally followed by .fft and one of .real, .imag, .abs or .phase, then .filter, .pwr, "
        "and .avg or .std."));
  }
  if (hasTimebase()) detail::refuseOtherClockBase(session(), name(), pair.path, deviceSerial, deviceTimebase);
  auto const [isDemod, index] = detail::demodIndexFromPath(pair.path);
  if (isDemod) {
    auto const device = extractDeviceFromPath(pair.path);
    auto& infos = demodInfos[device];
    if (infos.size() <= index) {
      infos.resize(index + 1);
      infos[index].timeConstant = session().getDouble(NodePath(daqDemodPath(device, index, "timeconstant")));
      infos[index].order = static_cast<std::uint64_t>(session().getInt(NodePath(daqDemodPath(device, index, "order"))));
    }
    TOLVA_LOG(debug) << "DemodInfos for " << device << ", size = " << infos.size();
    if (!infos[index].subscribed) {
      infos[index].subscribed = true;
      for (auto const* leaf : {"order", "timeconstant", "rate"}) subscribeSignal(daqDemodPath(device, index, leaf), true);
    }
  }
  return std::shared_ptr<ModuleSigInfo>(*info);
}

void DataAcquisitionModule::unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const&,
                                              bool internal) {
  if (isBlanketWildcard(pair.path)) {
    rhvProcessor.clear();
  } else {
    rhvProcessor.erase(pair.path);
  }
  if (internal) return;
  if (isBlanketWildcard(pair.getPathSignal())) {
    for (auto& [device, infos] : demodInfos) {
      for (auto& info : infos) {
        info.subscribed = false;
        info.active = false;
      }
    }
    return;
  }
  if (!pair.signalWithOperations.empty()) return;
  auto const [isDemod, index] = detail::demodIndexFromPath(pair.path);
  if (!isDemod) return;
  auto const device = extractDeviceFromPath(pair.path);
  auto found = demodInfos.find(device);
  if (found == demodInfos.end() || found->second.size() <= index || !found->second[index].subscribed) return;
  found->second[index].subscribed = false;
  for (auto const* leaf : {"order", "timeconstant", "rate"}) unsubscribeSignal(daqDemodPath(device, index, leaf), true);
}

void DataAcquisitionModule::addNode(std::string const& path, std::uint32_t valueType, bool append) {
  std::shared_ptr<QxNode> node =
      CoreNodeFactory::makeNode(static_cast<QXValueType_enum>(valueType), session().apiLevel());
  if (matchesPath(path, isPid) || matchesPath(path, isBoxcar)) node->setEquiSampled(true);
  node->setTimeBase(session().getTimeBase(path));
  node->resize(bufferCount);
  if ((recordFlags & DETECT) != 0) node->detectHoles(true);
  if (append) {
    node->appendData(*pollEvent);
    reserveRecordingRoom(*node);
  }
  if (!node->isTimestamped()) {
    node->updateTimeStamp(newestTimestamp);
  } else if (append && movesDeviceTime(path)) {
    newestTimestamp = std::max(newestTimestamp, node->getLatestTimeStamp());
  }
  recordingTree.insert(path, node);
}

// Each chunk of a recording ring holds what one buffer period brings. Its room is reserved once, for
// twice a period's samples at the node's sample spacing (a pass can end its period late, and a period in
// which the module catches up brings more), so the ring does not regrow, copying its samples into fresh
// memory, while it records. A node without a steady spacing grows with its data.
void DataAcquisitionModule::reserveRecordingRoom(QxNode& node) const { node.reserveChunksFor(2.0 * bufferSize); }

}  // namespace tolva
