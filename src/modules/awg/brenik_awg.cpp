/*
 * Works out which AWG cores one program goes to and lists them in AwgParams. doUpdateDevices reads
 * the channel grouping: any value but -1 keeps the program on the one instrument, while -1 loads
 * the synchronised group, checks it and lists every core of every member. `report` decides whether
 * a failed group check throws or returns false, and whether the members' grouping nodes are
 * written. Both ways append to coreDevices and coreIndices without clearing them, so these must be
 * empty on entry to match awgCoreCount.
 */
#include "modules/awg/brenik_awg.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/pather.h"
#include "device/device_type_lookup.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// Shared by the read in doUpdateDevices and the write in setDevicesMdsMode, so both reach the same
// node.
std::string const& channelGroupingPattern = neverDestroyed<std::string>("/$device$/system/awg/channelgrouping");

std::string expandForDevice(std::string const& pattern, std::string const& device) {
  return Pather("device", device).expand(pattern);
}

std::string expandForGroup(std::string const& pattern, std::int32_t group) {
  Pather pather;
  pather.multipleArgs<int>("group", group);
  return pather.expand(pattern);
}

// With `report` a group failure is raised, without it only returned.
bool failMdsGroup(bool report, char const* message) {
  if (report) BOOST_THROW_EXCEPTION(Exception(message));
  return false;
}

}  // namespace

std::uint64_t getNumCombinedCores(DeviceTypeCode code) {
  switch (code) {
    case DeviceTypeCode::TQAWG4:
      return 2;
    case DeviceTypeCode::TQAWG8:
      return 4;
    default:
      BOOST_THROW_EXCEPTION(Exception(makeUnsupportedAwgSequencerErrorMessage(code, AwgSequencerAuto)));
  }
}

// Not derivable from the core count: 3 is the last of the TQAWG8's four cores, 0 the first of the
// TQAWG4's two.
std::uint64_t getMasterIndex(DeviceTypeCode code) {
  switch (code) {
    case DeviceTypeCode::TQAWG4:
      return 0;
    case DeviceTypeCode::TQAWG8:
      return 3;
    default:
      BOOST_THROW_EXCEPTION(Exception(makeUnsupportedAwgSequencerErrorMessage(code, AwgSequencerAuto)));
  }
}

bool getHasFifoPlay(std::string const& device, ClientSession& session) {
  auto const path = expandForDevice("/$device$/raw/system/awg/fifoplay", device);
  // Listing first keeps getInt from being asked for a node the server does not have.
  if (session.listNodes(path, 0).empty()) return false;
  return session.getInt(path) != 0;
}

BrenikAwg::BrenikAwg(DeviceTypeCode code, std::string const& device, ClientSession& session)
    : AwgDevice(getAwgDeviceProps<AwgDeviceTypeBrenik>(getDeviceType(session, device)), device, session),
      numCombinedCores(getNumCombinedCores(code)),
      masterIndex(getMasterIndex(code)),
      fifoPlay(getHasFifoPlay(device, session)) {}

// The type is compared first, so the FIFO node of a device of another type is not queried.
bool BrenikAwg::compatible(std::string const& device) const {
  return makeDeviceTypePair(device, session(), AwgSequencerAuto).second == properties().type &&
         getHasFifoPlay(device, session()) == fifoPlay;
}

double BrenikAwg::doSampleRate() const {
  return session().getDouble(expandForDevice("/$device$/system/clocks/sampleclock/freq", toString()));
}

bool BrenikAwg::doUpdateDevices(AwgParams& params, bool report) const {
  auto const grouping = session().getInt(expandForDevice(channelGroupingPattern, params.device));
  if (grouping != -1) {
    updateSingleDevice(params, grouping);
    return true;
  }
  if (!loadMdsGroupDevices(params, report)) return false;
  // Written only after all group checks have passed; with `report` false the update leaves the
  // instruments' nodes as they are.
  if (report) setDevicesMdsMode(params);
  countDevicesAwgCore(params);
  return true;
}

void BrenikAwg::updateSingleDevice(AwgParams& params, std::int64_t grouping) const {
  params.devices = {toString()};
  // A negative grouping such as -2 becomes a huge unsigned number, so the single test below
  // catches it together with values of 3 and up.
  auto shift = static_cast<std::uint64_t>(grouping);
  if (shift >= 3) {
    TOLVA_LOG(warning) << "Invalid channel grouping value: " << grouping;
    shift = 0;
  }
  params.awgCoreCount = std::uint64_t{1} << shift;
  // Unsigned on purpose: where the grouping takes more cores than the
  // instrument has, the largest index wraps and nothing is capped.
  std::uint64_t const largestIndex = (numCombinedCores >> shift) - 1;
  // The index counts groups of cores, not cores. On a TQAWG8 with grouping 1 the largest is (4 >>
  // 1) - 1 = 1, so an index of 3 becomes 1.
  if (params.index > largestIndex) {
    TOLVA_LOG(warning) << "Capping the AWG index to " << largestIndex << " due to channel grouping.";
    params.index = largestIndex;
  }
  // One copy serves all entries and lives as long as the lists hold it, independently of this
  // object.
  auto const copy = std::make_shared<BrenikAwg>(*this);
  for (std::uint64_t i = 0; i < params.awgCoreCount; ++i) {
    params.coreDevices.push_back(copy);
    // With 2 cores per program and index 1 this lists cores 2 and 3.
    params.coreIndices.push_back(params.awgCoreCount * params.index + i);
  }
}

bool BrenikAwg::loadMdsGroupDevices(AwgParams& params, bool report) const {
  auto const list = session().getString(expandForGroup("/QX/MDS/GROUPS/$group$/DEVICES", params.mdsGroup));
  params.devices.clear();
  boost::algorithm::split(params.devices, list, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  // Splitting an empty string yields one empty name, which would otherwise count as a device.
  if (params.devices.size() == 1 && params.devices.front().empty()) params.devices.clear();
  if (params.devices.empty()) return failMdsGroup(report, "No synchronized devices found.");
  if (params.devices.size() == 1) return failMdsGroup(report, "Not enough synchronized devices found.");
  if (session().getInt(expandForGroup("/QX/MDS/GROUPS/$group$/STATUS", params.mdsGroup)) != 2) {
    return failMdsGroup(report, "MDS devices not synchronized.");
  }
  for (auto const& device : params.devices) {
    if (!compatible(device)) return failMdsGroup(report, "Devices to be synchronized are incompatible.");
  }
  return true;
}

void BrenikAwg::setDevicesMdsMode(AwgParams const& params) const {
  // A member may still have a grouping of its own; -1 marks it as part of the group.
  for (auto const& device : params.devices) session().setInt(expandForDevice(channelGroupingPattern, device), -1);
}

// Indices restart for each device: two TQAWG8 give a count of 8 and the indices 0, 1, 2, 3, 0, 1,
// 2, 3, so an index means something only with the device at the same position. The first device in
// the list alone sets masterCore, here 3.
void BrenikAwg::countDevicesAwgCore(AwgParams& params) const {
  params.awgCoreCount = 0;
  bool first = true;
  for (auto const& device : params.devices) {
    auto const code = makeDeviceTypePair(device, session(), AwgSequencerAuto).first;
    auto const cores = getNumCombinedCores(code);
    params.awgCoreCount += cores;
    auto const object = std::make_shared<BrenikAwg>(code, device, session());
    for (std::uint64_t core = 0; core < cores; ++core) {
      params.coreDevices.push_back(object);
      params.coreIndices.push_back(core);
    }
    if (first) params.masterCore = getMasterIndex(code);
    first = false;
  }
}

}  // namespace tolva::detail
