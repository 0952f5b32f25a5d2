// The general engine's devices: the device list and the properties of each device, the subscription hooks
// and the probe of the smallest time constant.

#include <algorithm>
#include <cmath>
#include <tuple>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/regex.h"

#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "base/utils/pather.h"
#include "device/device_type_lookup.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// 2^-48: the oscillators' frequency word has 48 bits.
constexpr double kFrequencyWordScale = 1.0 / 281474976710656.0;
// A time constant no device can take; the device answers with its smallest.
constexpr double kTinyTimeConstant = 1e-12;

// The channel index of a matching sample path, from the pattern's second group.
std::optional<size_t> channelIndex(std::string const& path, Regex const& pattern) {
  boost::smatch match;
  if (!boost::regex_match(path, match, pattern) || !match[2].matched) return std::nullopt;
  try {
    return boost::lexical_cast<size_t>(match[2].str());
  } catch (boost::bad_lexical_cast const&) {
    return std::nullopt;  // an index beyond any vector
  }
}

// Grows a channel vector so that `index` exists. Indexes come from a caller's path; one that no instrument
// could have is refused rather than allocated.
template <class T>
T& channelEntry(std::vector<T>& channels, size_t index, std::string const& path) {
  constexpr size_t kMaxChannels = 1024;
  if (index >= kMaxChannels) {
    BOOST_THROW_EXCEPTION(QXAPIException("Ill-formed path: " + path + "."));
  }
  if (channels.size() <= index) channels.resize(index + 1);
  return channels[index];
}

}  // namespace

std::vector<DeviceProp>::iterator GeneralSweeper::findDevice(std::vector<DeviceProp>& list,
                                                             std::string const& serial) const {
  return std::find_if(list.begin(), list.end(),
                      [&](DeviceProp const& d) { return boost::algorithm::iequals(d.name, serial); });
}

void GeneralSweeper::onChangeDeviceList() {
  TOLVA_LOG(debug) << "Device list change: " << settings.device;
  auto const serials = splitDevices(settings.device);
  auto const previousFamilies = getDeviceFamilies(deviceTypes);
  deviceTypes = getDeviceTypes(serials, session());
  auto const families = getDeviceFamilies(deviceTypes);
  if (!std::all_of(families.begin(), families.end(), &GeneralSweeper::isSupported)) {
    throwUnsupportedFamiliesChange(previousFamilies, families);
  }
  for (auto const& serial : serials) {
    if (findDevice(devices, serial) == devices.end()) devices.emplace_back(serial);
  }
  negativeFrequencyAllowed = true;
  bool firstMinTc = true;
  for (auto& device : devices) readDeviceProperties(device, firstMinTc);
  if (maxFrequency < settings.stop) {
    settings.stop = maxFrequency;
    stopParam->set(settings.stop);
  }
  TOLVA_LOG(debug) << "Max frequency: " << maxFrequency << "Hz, min timeconstant: " << minTimeConstant << "s";
}

void GeneralSweeper::applyDeviceList(bool rebuild) {
  auto savedDevices = devices;
  auto savedTypes = deviceTypes;
  auto const savedLimits = std::tuple(minFrequency, maxFrequency, negativeFrequencyAllowed, minTimeConstant);
  try {
    if (rebuild) devices.clear();
    onChangeDeviceList();
    acceptedDevices = settings.device;
  } catch (...) {
    devices = std::move(savedDevices);
    deviceTypes = std::move(savedTypes);
    std::tie(minFrequency, maxFrequency, negativeFrequencyAllowed, minTimeConstant) = savedLimits;
    settings.device = acceptedDevices;
    deviceParam->setWithoutCallback(acceptedDevices);
    throw;
  }
}

void GeneralSweeper::readDeviceProperties(DeviceProp& device, bool& firstMinTc) {
  Pather pather("device", device.name);
  device.timebase = session().getTimeBase(pather.str("/$device$/"));
  device.frequencyResolution = 2.0 / device.timebase * kFrequencyWordScale;
  device.family = getDeviceType(session(), device.name).family();
  if (device.family == DeviceFamily::TQAWG) {
    device.frequencyResolution = 2.0 * session().getDouble(pather.str("/$device$/raw/system/sampleclk")) *
                                 kFrequencyWordScale;
  } else if (device.family == DeviceFamily::KX4) {
    device.echoSync = true;
  }
  try {
    minFrequency = session().getDouble(pather.str("/$device$/system/properties/minfreq"));
    maxFrequency = session().getDouble(pather.str("/$device$/system/properties/maxfreq"));
    negativeFrequencyAllowed = session().getInt(pather.str("/$device$/system/properties/negativeFreq")) != 0;
    if (device.family != DeviceFamily::TQAWG) {
      double const minTc = session().getDouble(pather.str("/$device$/system/properties/mintimeconstant"));
      minTimeConstant = firstMinTc ? minTc : std::max(minTc, minTimeConstant);
      firstMinTc = false;
    }
  } catch (Exception const& e) {
    TOLVA_LOG(warning) << e.what()
                       << " This warning is most likely triggered due an outdated Meridan Data Server version.";
  }
  TOLVA_LOG(debug) << "Frequency resolution (" << device.name << "): " << device.frequencyResolution << "Hz";
}

std::optional<std::shared_ptr<ModuleSigInfo>> GeneralSweeper::subscribeDetail(PathSignalPair const& pair,
                                                                               bool internal) {
  if (internal) return std::shared_ptr<ModuleSigInfo>();
  auto const serial = extractDeviceFromPath(pair.path);
  if (serial.empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Ill-formed path: " + pair.path + "."));
  }
  auto found = findDevice(devices, serial);
  if (found == devices.end()) {
    logAddSubscriptionDevice(NodePath(pair.path), DeviceSerial(serial));
    auto list = splitDevices(settings.device);
    list.push_back(serial);
    settings.device = boost::algorithm::join(list, ",");
    deviceParam->set(settings.device);
    applyDeviceList(false);
    found = findDevice(devices, serial);
  }
  auto& device = *found;
  Pather pather("device", device.name);
  if (auto const n = channelIndex(pair.path, reBoxcars)) {
    channelEntry(device.boxcars, *n, pair.path).subscribed = true;
  } else if (auto const n = channelIndex(pair.path, reImps)) {
    channelEntry(device.imps, *n, pair.path).subscribed = true;
  } else if (auto const n = channelIndex(pair.path, reDemods)) {
    channelEntry(device.demods, *n, pair.path).subscribed = true;
    // The sweep watches the filter order of every demodulator it measures.
    pather.arg("demod", std::to_string(*n));
    subscribeSignal(pather.str("/$device$/demods/$demod$/order"), true);
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void GeneralSweeper::unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const&,
                                       bool internal) {
  if (isBlanketWildcard(pair.getPathSignal())) {
    for (auto& device : devices) device.unsubscribeAll();
    return;
  }
  if (internal) return;
  auto const serial = extractDeviceFromPath(pair.path);
  auto const found = findDevice(devices, serial);
  if (found == devices.end()) {
    if (!serial.empty()) {
      TOLVA_LOG(error) << "Tried to unsubscribe a node '" << pair.path << "' of device '" << serial
                       << "' which is not found in the active device list.";
    } else {
      TOLVA_LOG(error) << "Tried to unsubscribe a node '" << pair.path
                       << "', but was not able to extract the device serial.";
    }
    return;
  }
  auto& device = *found;
  Pather pather("device", device.name);
  auto const clear = [](auto& channels, size_t n) {
    if (n < channels.size()) channels[n].subscribed = false;
  };
  if (auto const n = channelIndex(pair.path, reBoxcars)) {
    clear(device.boxcars, *n);
  } else if (auto const n = channelIndex(pair.path, reImps)) {
    clear(device.imps, *n);
  } else if (auto const n = channelIndex(pair.path, reDemods)) {
    clear(device.demods, *n);
    pather.arg("demod", std::to_string(*n));
    unsubscribeSignal(pather.str("/$device$/demods/$demod$/order"), true);
  }
  pather.arg("grid", gridNode);
  unsubscribeSignal(pather.str("/$device$/$grid$"), true);
}

void GeneralSweeper::writeTimeConstant(DeviceProp const& device, std::string const& path, double value) {
  if (device.echoSync) {
    session().setDouble(path, value);
    session().echoDevice(device.name);
  } else {
    session().syncSetDouble(path, value);
  }
}

double GeneralSweeper::detectMinTc(unsigned long demodIndex) {
  Pather pather("demod", std::to_string(demodIndex));
  double result = 0.0;
  for (auto const& device : devices) {
    pather.arg("device", device.name);
    auto const path = pather.str("/$device$/demods/$demod$/timeconstant");
    double const restore = settings.order != 0
                               ? DemodulatorFilter(static_cast<uint64_t>(settings.order)).nebw2tc(settings.bandwidth)
                               : session().getDouble(path);
    writeTimeConstant(device, path, kTinyTimeConstant);
    double const measured = session().getDouble(path);
    writeTimeConstant(device, path, restore);
    result = std::max(result, measured);
  }
  return result;
}

}  // namespace tolva::detail
