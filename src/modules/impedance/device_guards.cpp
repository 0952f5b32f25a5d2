#include "modules/impedance/device_guards.h"

#include <array>
#include <utility>

#include "base/logging/log_record.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// The limits of an open measurement, (terminals, entry, frequency, range), in the order they are written.
struct OpenLimit {
  char const* terminals;
  int entry;
  double frequency;
  double range;
};
constexpr std::array<OpenLimit, 7> kOpenLimits{{{"freqlimit4T", 0, 10000000, 0.01},
                                                 {"freqlimit4T", 1, 300000, 0.001},
                                                 {"freqlimit4T", 2, 2000, 1e-5},
                                                 {"freqlimit2T", 0, 10000000, 0.01},
                                                 {"freqlimit2T", 1, 300000, 0.001},
                                                 {"freqlimit2T", 2, 50000, 1e-4},
                                                 {"freqlimit2T", 3, 2000, 1e-5}}};

}  // namespace

DisableInputVoltage::DisableInputVoltage(DeviceFamily family, std::string const& device, ClientSession& session)
    : session_(session) {
  if (family != DeviceFamily::JV) return;
  path_ = Pather("device", device).str("/$device$/sigins/0/on");
  session_.setInt(NodePath(path_), 0);
  switchedOff_ = true;
}

DisableInputVoltage::~DisableInputVoltage() {
  if (!switchedOff_) return;
  try {
    session_.setInt(NodePath(path_), 1);
  } catch (...) {
    TOLVA_LOG(warning) << "Could not turn voltage on after 2T compensation.";
  }
}

Set2TMode::Set2TMode(std::string const& device, ClientSession& session)
    : path_(Pather("device", device).str("/$device$/imps/0/mode")), session_(session) {
  session_.setInt(NodePath(path_), 1);
}

Set2TMode::~Set2TMode() {
  try {
    session_.setInt(NodePath(path_), 0);
  } catch (...) {
    TOLVA_LOG(warning) << "Could not change impedance mode after compensation.";
  }
}

SetCurrentManualVoltageAuto::SetCurrentManualVoltageAuto(std::string const& device, ClientSession& session)
    : session_(session), pather_("device", device) {
  session_.setInt(NodePath(pather_.str("/$device$/imps/0/auto/inputrange")), 0);
  session_.setInt(NodePath(pather_.str("/$device$/sigins/0/autorange")), 1);
}

SetCurrentManualVoltageAuto::~SetCurrentManualVoltageAuto() {
  try {
    session_.setInt(NodePath(pather_.str("/$device$/imps/0/auto/inputrange")), 1);
  } catch (...) {
    TOLVA_LOG(warning) << "Could not change back to auto mode after compensation.";
  }
}

SetOpenFreqLimits::SetOpenFreqLimits(std::string const& device, ClientSession& session)
    : session_(session), pather_("device", device) {
  saveOriginalLimits();
  for (auto const& limit : kOpenLimits) {
    auto const base = "/$device$/raw/impedance/calib/" + std::string(limit.terminals) + "/" +
                      std::to_string(limit.entry);
    session_.setDouble(NodePath(pather_.str(base + "/freq")), limit.frequency);
    session_.setDouble(NodePath(pather_.str(base + "/range")), limit.range);
  }
  for (int index = 3; index < 8; ++index) {
    pather_.arg("index", std::to_string(index));
    session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit4T/$index$/freq")), 0.0);
    session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit4T/$index$/range")), 0.0);
    if (index < 4) continue;
    session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit2T/$index$/freq")), 0.0);
    session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit2T/$index$/range")), 0.0);
  }
  TOLVA_LOG(debug) << "SetOpenFreqLimits: Successfully set frequency limits for open measurement.";
}

SetOpenFreqLimits::~SetOpenFreqLimits() { restoreOriginalLimits(); }

void SetOpenFreqLimits::saveOriginalLimits() {
  auto& header = saved_.header;
  for (int index = 0; index < 8; ++index) {
    pather_.arg("index", std::to_string(index));
    double const range4 = session_.getDouble(NodePath(pather_.str("/$device$/system/impedance/freqlimit4T/$index$/range")));
    double const freq4 = session_.getDouble(NodePath(pather_.str("/$device$/system/impedance/freqlimit4T/$index$/freq")));
    header.freqLimit4T.emplace_back(range4, freq4);
    double const range2 = session_.getDouble(NodePath(pather_.str("/$device$/system/impedance/freqlimit2T/$index$/range")));
    double const freq2 = session_.getDouble(NodePath(pather_.str("/$device$/system/impedance/freqlimit2T/$index$/freq")));
    header.freqLimit2T.emplace_back(range2, freq2);
  }
  if (header.freqLimit4T.size() != 8 || header.freqLimit2T.size() != 8) {
    TOLVA_LOG(warning) << "SetOpenFreqLimits: failed to save original frequency limits. Will use default values.";
    saved_.writeDefaultFreqLimitsMinimumCurrentRange();
  }
}

void SetOpenFreqLimits::restoreOriginalLimits() {
  try {
    auto const& header = saved_.header;
    for (std::size_t index = 0; index < 8; ++index) {
      pather_.arg("index", std::to_string(index));
      session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit4T/$index$/freq")),
                         header.freqLimit4T[index].second);
      session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit4T/$index$/range")),
                         header.freqLimit4T[index].first);
      session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit2T/$index$/freq")),
                         header.freqLimit2T[index].second);
      session_.setDouble(NodePath(pather_.str("/$device$/raw/impedance/calib/freqlimit2T/$index$/range")),
                         header.freqLimit2T[index].first);
    }
    TOLVA_LOG(debug) << "SetOpenFreqLimits: Restored original Frequency limits.";
  } catch (...) {
    TOLVA_LOG(warning) << "SetOpenFreqLimits: Could not restore original Frequency Limits to nodes.";
  }
}

}  // namespace tolva::detail
