#include "device/device_family_factory.h"

#include "device/device_models.h"
#include "device/features_code.h"

namespace tolva::detail {

namespace {

using Impl = std::unique_ptr<DeviceTypeImpl>;

class NoDeviceTypeFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<DeviceTypeImpl>(); }
  Impl doMakeDeviceType(unsigned long) const override { return makeDefault(); }
};

class UnknownDeviceTypeFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<UnknownDevice>(); }
  Impl doMakeDeviceType(unsigned long) const override { return makeDefault(); }
};

// Families with a single model whatever the features code says.
template <class Model>
class SingleModelFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Model>(); }
  Impl doMakeDeviceType(unsigned long) const override { return makeDefault(); }
};

class Kx4Factory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Kx4>(); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Kx4li>(code);
      case 2: return std::make_unique<Kx4is>(code);
      default: return makeDefault();
    }
  }
};

class VtrFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Vtr>(); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Vtrli>(code);
      case 2: return std::make_unique<Vtrawg>(code);
      case 3: return std::make_unique<Vtrqa>(code);
      case 4: return std::make_unique<Vtria>(code);
      default: return makeDefault();
    }
  }
};

class JvFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Jv>(); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Jvli>(code);
      case 2: return std::make_unique<Jvia>(code);
      default: return makeDefault();
    }
  }
};

class TqawgFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Tqawg>(); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Tqawg4>(code);
      case 2: return std::make_unique<Tqawg8>(code);
      default: return makeDefault();
    }
  }
};

class RhvFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Rhv>(0); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Rhvqa2>(code);
      case 2: return std::make_unique<Rhvqa4>(code);
      case 3: return std::make_unique<Rhvsg4>(code);
      case 4: return std::make_unique<Rhvsg8>(code);
      case 5: return std::make_unique<Rhvqc>(code);
      case 6: return std::make_unique<Rhvli>(code);
      default: return std::make_unique<Rhv>(code);
    }
  }
};

class RhvaccFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Rhvacc>(0); }
  Impl doMakeDeviceType(unsigned long code) const override {
    switch (sfc::modelField(code)) {
      case 1: return std::make_unique<Rhvppc2>(code);
      case 2: return std::make_unique<Rhvppc4>(code);
      default: return std::make_unique<Rhvacc>(code);
    }
  }
};

class WrnFactory : public DeviceFamilyFactory {
 protected:
  Impl makeDefault() const override { return std::make_unique<Wrn>(0); }
  Impl doMakeDeviceType(unsigned long code) const override {
    if (sfc::modelField(code) == 1) {
      return std::make_unique<Wrnli>(code);
    }
    return std::make_unique<Wrn>(code);
  }
};

}  // namespace

std::unique_ptr<DeviceFamilyFactory> makeDeviceFamilyFactory(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::NONE: return std::make_unique<NoDeviceTypeFactory>();
    case DeviceFamily::KX4: return std::make_unique<Kx4Factory>();
    case DeviceFamily::VTR: return std::make_unique<VtrFactory>();
    case DeviceFamily::JV: return std::make_unique<JvFactory>();
    case DeviceFamily::TQAWG: return std::make_unique<TqawgFactory>();
    case DeviceFamily::RHV: return std::make_unique<RhvFactory>();
    case DeviceFamily::BQTR: return std::make_unique<SingleModelFactory<Bqtr>>();
    case DeviceFamily::SIMDV: return std::make_unique<SingleModelFactory<Simdv>>();
    case DeviceFamily::RHVACC: return std::make_unique<RhvaccFactory>();
    case DeviceFamily::WRN: return std::make_unique<WrnFactory>();
    case DeviceFamily::WOBN: return std::make_unique<SingleModelFactory<Wobn>>();
    case DeviceFamily::UNKNOWN: break;
  }
  return std::make_unique<UnknownDeviceTypeFactory>();  // UNKNOWN, and a mask or stray bits
}

}  // namespace tolva::detail
