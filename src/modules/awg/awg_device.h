#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/device_type_code.h"
#include "modules/awg/awg_params.h"
#include "wavl/common/awg_device_props.h"
#include "wavl/common/awg_device_type.h"

namespace tolva {

class ClientSession;

namespace detail {

// The AWG module's view of one target instrument: its generation's upload
// properties (node path templates, image size limit, revision node), the
// session it is reached through, and its serial. Which cores one program
// goes to differs by generation; updateDevices fills that view into the
// module's parameters. Immutable after construction; the session outlives it.
class AwgDevice {
 public:
  AwgDevice(AwgDeviceProps const& props, std::string device, ClientSession& session);
  AwgDevice(AwgDevice const&) = default;
  AwgDevice& operator=(AwgDevice const&) = delete;
  virtual ~AwgDevice();

  AwgDeviceProps const& properties() const { return props_; }
  std::string const& toString() const { return device_; }
  ClientSession& session() const { return *session_; }
  bool hasFifoPlay() const { return doHasFifoPlay(); }
  // The sample rate the compiler must assume for this device's cores; NaN
  // when the device gives none.
  double sampleRate() const { return doSampleRate(); }
  // Fills devices, awgCoreCount, coreDevices, coreIndices and masterCore;
  // the caller has emptied the two lists and set masterCore to 0. `report`:
  // the module compiles, so failures are raised rather than only returned.
  bool updateDevices(AwgParams& params, bool report) const { return doUpdateDevices(params, report); }

 private:
  virtual bool doHasFifoPlay() const = 0;
  virtual double doSampleRate() const = 0;
  virtual bool doUpdateDevices(AwgParams& params, bool report) const = 0;

  AwgDeviceProps props_;
  ClientSession* session_;
  std::string device_;
};

// The generations whose program always goes to exactly one core: the one the
// module's index names. No FIFO play, no sample rate of their own.
class BasicAwgDevice : public AwgDevice {
 public:
  using AwgDevice::AwgDevice;

  virtual std::shared_ptr<AwgDevice> clone() const = 0;

 private:
  bool doHasFifoPlay() const override { return false; }
  double doSampleRate() const override;
  bool doUpdateDevices(AwgParams& params, bool report) const override;
};

// A single-core device of one AWG device type: its properties come from the
// type the server reports for the serial.
template <AwgDeviceType Type, class Derived>
class SingleCoreAwg : public BasicAwgDevice {
 public:
  SingleCoreAwg(std::string const& device, ClientSession& session);

  std::shared_ptr<AwgDevice> clone() const override {
    return std::make_shared<Derived>(static_cast<Derived const&>(*this));
  }
};

class AlvekAwg final : public SingleCoreAwg<AwgDeviceTypeAlvek, AlvekAwg> {
 public:
  using SingleCoreAwg::SingleCoreAwg;
};
class DorvelAwg final : public SingleCoreAwg<AwgDeviceTypeDorvel, DorvelAwg> {
 public:
  using SingleCoreAwg::SingleCoreAwg;
};
class CeldraQaAwg final : public SingleCoreAwg<AwgDeviceTypeCeldraQa, CeldraQaAwg> {
 public:
  using SingleCoreAwg::SingleCoreAwg;
};
class CeldraSgAwg final : public SingleCoreAwg<AwgDeviceTypeCeldraSg, CeldraSgAwg> {
 public:
  using SingleCoreAwg::SingleCoreAwg;
};
class CeldraQcSgAwg final : public SingleCoreAwg<AwgDeviceTypeCeldraQcSg, CeldraQcSgAwg> {
 public:
  using SingleCoreAwg::SingleCoreAwg;
};

// The model code the server reports for the serial, and the AWG device type it
// maps to under `sequencerType`. Asks the server on every call.
std::pair<DeviceTypeCode, AwgDeviceType> makeDeviceTypePair(std::string const& device, ClientSession& session,
                                                           AwgSequencerType sequencerType);

// Picks the device class of the module's target from the type the server
// reports and the module's sequencer type; holds no device while the serial is
// empty or names an instrument without a sequencer this module can program.
class AwgDeviceAccessor {
 public:
  AwgDeviceAccessor();
  ~AwgDeviceAccessor();
  AwgDeviceAccessor(AwgDeviceAccessor const&) = delete;
  AwgDeviceAccessor& operator=(AwgDeviceAccessor const&) = delete;

  // Server errors pass through; the accessor then holds no device.
  void reset(ClientSession& session, std::string const& device, AwgSequencerType sequencerType);
  bool hasDevice() const { return awgDevice != nullptr; }
  // Without a device: QXAPIException "The device node must be set." (no
  // serial), QXAPIException "The sequencertype node must be set." (a model
  // whose sequencer must be chosen), else Exception "Bad access in
  // AwgDeviceAccessor.".
  AwgDevice const& get() const;

 private:
  void checkHasValue() const;

  ClientSession* session = nullptr;
  std::string device;
  AwgSequencerType sequencerType = AwgSequencerAuto;
  std::optional<std::pair<DeviceTypeCode, AwgDeviceType>> deducedType;
  std::unique_ptr<AwgDevice> awgDevice;
};

}  // namespace detail
}  // namespace tolva
