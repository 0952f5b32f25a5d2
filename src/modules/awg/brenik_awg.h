#pragma once

#include <cstdint>
#include <string>

#include "device/device_type_code.h"
#include "modules/awg/awg_device.h"

namespace tolva::detail {

// Instruments whose AWG cores combine: the channel grouping node says how
// many cores one program drives (1 << grouping), or -1 when the instrument
// belongs to a synchronised group (MDS) whose devices all run one program on
// every core. In that mode the group is read from the server's
// "/QX/MDS/GROUPS/<n>/" nodes and checked before any core is listed.
class BrenikAwg final : public AwgDevice {
 public:
  // Reads the device's type, its FIFO play node and uses `code` for the core
  // count and the master core. Server errors pass through.
  BrenikAwg(DeviceTypeCode code, std::string const& device, ClientSession& session);
  BrenikAwg(BrenikAwg const&) = default;

  // Same AWG device type and the same FIFO play as this device.
  bool compatible(std::string const& device) const;

 private:
  bool doHasFifoPlay() const override { return fifoPlay; }
  // The instrument's sample clock, read on every call.
  double doSampleRate() const override;
  bool doUpdateDevices(AwgParams& params, bool report) const override;

  void updateSingleDevice(AwgParams& params, std::int64_t grouping) const;
  bool loadMdsGroupDevices(AwgParams& params, bool report) const;
  void setDevicesMdsMode(AwgParams const& params) const;
  void countDevicesAwgCore(AwgParams& params) const;

  std::uint64_t numCombinedCores;
  std::uint64_t masterIndex;
  bool fifoPlay;
};

// 2 cores on the TQAWG4, 4 on the TQAWG8; other codes throw Exception with
// the unsupported-device text.
std::uint64_t getNumCombinedCores(DeviceTypeCode code);
// The core enabled last: 0 on the TQAWG4, 3 on the TQAWG8.
std::uint64_t getMasterIndex(DeviceTypeCode code);
// Whether the instrument plays from a FIFO; firmware without the node does not.
bool getHasFifoPlay(std::string const& device, ClientSession& session);

}  // namespace tolva::detail
