/*
 * Turns a serial and a sequencer type into the device object the AWG module works with. The
 * accessor asks the server for the model code, maps it to an AWG device type and builds the
 * matching class; the single-core classes look up their properties from the server's type during
 * construction. A single-core device then describes itself to the module as one core at the
 * module's index.
 */
#include "modules/awg/awg_device.h"

#include <limits>

#include "base/errors/exception.h"
#include "device/device_type_lookup.h"
#include "modules/awg/brenik_awg.h"
#include "session/client_session.h"

namespace tolva::detail {

AwgDevice::AwgDevice(AwgDeviceProps const& props, std::string device, ClientSession& session)
    : props_(props), session_(&session), device_(std::move(device)) {}

AwgDevice::~AwgDevice() = default;

// NaN compares unequal even to itself, so a caller has to test for it with std::isnan rather than
// ==.
double BasicAwgDevice::doSampleRate() const { return std::numeric_limits<double>::quiet_NaN(); }

// Appends to the two core lists without emptying them and leaves masterCore alone, so it relies on
// the caller's reset. With index 3 the lists gain one entry, coreIndices reads {3}, and masterCore
// 0 names that core.
bool BasicAwgDevice::doUpdateDevices(AwgParams& params, bool) const {
  params.devices = {toString()};
  params.awgCoreCount = 1;
  // The list gets its own copy, which stays valid when the accessor drops or replaces its device.
  params.coreDevices.push_back(clone());
  params.coreIndices.push_back(params.index);
  return true;
}

template <AwgDeviceType Type, class Derived>
SingleCoreAwg<Type, Derived>::SingleCoreAwg(std::string const& device, ClientSession& session)
    : BasicAwgDevice(getAwgDeviceProps<Type>(getDeviceType(session, device)), device, session) {}

// The constructor template is defined in this source file, so each device type has to be
// instantiated here for other files to link against it.
template class SingleCoreAwg<AwgDeviceTypeAlvek, AlvekAwg>;
template class SingleCoreAwg<AwgDeviceTypeDorvel, DorvelAwg>;
template class SingleCoreAwg<AwgDeviceTypeCeldraQa, CeldraQaAwg>;
template class SingleCoreAwg<AwgDeviceTypeCeldraSg, CeldraSgAwg>;
template class SingleCoreAwg<AwgDeviceTypeCeldraQcSg, CeldraQcSgAwg>;

std::pair<DeviceTypeCode, AwgDeviceType> makeDeviceTypePair(std::string const& device, ClientSession& session,
                                                           AwgSequencerType sequencerType) {
  auto const code = getDeviceType(session, device).code();
  return {code, toAwgDeviceType(code, sequencerType)};
}

AwgDeviceAccessor::AwgDeviceAccessor() = default;
AwgDeviceAccessor::~AwgDeviceAccessor() = default;

void AwgDeviceAccessor::reset(ClientSession& newSession, std::string const& newDevice,
                              AwgSequencerType newSequencerType) {
  session = &newSession;
  device = newDevice;
  sequencerType = newSequencerType;
  // The old device goes before the server is asked, so an error below cannot leave the former
  // target in use under the new serial.
  awgDevice.reset();
  if (device.empty()) return;
  deducedType = makeDeviceTypePair(device, *session, sequencerType);
  auto const [code, type] = *deducedType;
  switch (type) {
    // Not an error yet: the serial may be set before the sequencer type, and get() raises the
    // fitting message once a device is needed.
    case AwgDeviceTypeNone:
      return;
    case AwgDeviceTypeAlvek:
      awgDevice = std::make_unique<AlvekAwg>(device, *session);
      return;
    case AwgDeviceTypeBrenik:
      awgDevice = std::make_unique<BrenikAwg>(code, device, *session);
      return;
    case AwgDeviceTypeDorvel:
      awgDevice = std::make_unique<DorvelAwg>(device, *session);
      return;
    case AwgDeviceTypeCeldraQa:
      awgDevice = std::make_unique<CeldraQaAwg>(device, *session);
      return;
    case AwgDeviceTypeCeldraSg:
      awgDevice = std::make_unique<CeldraSgAwg>(device, *session);
      return;
    case AwgDeviceTypeCeldraQcSg:
      awgDevice = std::make_unique<CeldraQcSgAwg>(device, *session);
      return;
  }
  // Reached when the mapped type matches none of the cases above, since each of them returns.
  BOOST_THROW_EXCEPTION(Exception(makeUnsupportedAwgSequencerErrorMessage(code, sequencerType)));
}

void AwgDeviceAccessor::checkHasValue() const {
  if (awgDevice) return;
  if (device.empty()) BOOST_THROW_EXCEPTION(QXAPIException("The device node must be set."));
  // A known serial of this model without a device means the sequencer type did not settle which
  // class to build.
  if (deducedType && deducedType->first == DeviceTypeCode::RHVQC) {
    BOOST_THROW_EXCEPTION(QXAPIException("The sequencertype node must be set."));
  }
  BOOST_THROW_EXCEPTION(Exception("Bad access in AwgDeviceAccessor."));
}

AwgDevice const& AwgDeviceAccessor::get() const {
  checkHasValue();
  return *awgDevice;
}

}  // namespace tolva::detail
