#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/utils/clonable.h"
#include "device/device_family.h"
#include "device/device_option.h"
#include "device/device_option_set.h"
#include "device/device_type_code.h"

namespace tolva {

namespace detail {

// What a device type knows: model, family and installed options. Subclasses
// only fix what their constructors put here; a clone is always of this class.
class DeviceTypeImpl : public utils::Clonable<DeviceTypeImpl> {
 public:
  DeviceTypeImpl();
  DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family);
  DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family, DeviceOptionSet options);
  explicit DeviceTypeImpl(std::tuple<DeviceTypeCode, DeviceFamily, DeviceOptionSet> values);
  DeviceTypeImpl(const DeviceTypeImpl& other);
  DeviceTypeImpl& operator=(const DeviceTypeImpl&) = delete;
  ~DeviceTypeImpl() override;

  DeviceTypeCode code() const { return code_; }
  DeviceFamily family() const { return family_; }
  const DeviceOptionSet& options() const { return options_; }

 protected:
  std::unique_ptr<DeviceTypeImpl> doClone() const override;

 private:
  DeviceTypeCode code_;
  DeviceFamily family_;
  DeviceOptionSet options_;
};

// The model of a name the library does not know.
class UnknownDevice : public DeviceTypeImpl {
 public:
  UnknownDevice();
};

// A model named by text, with the options named by text (unknown names dropped).
class GenericDeviceType : public DeviceTypeImpl {
 public:
  GenericDeviceType(const std::string& type, const std::vector<std::string>& optionNames);
};

}  // namespace detail

// An instrument model with its family and installed options. A value type:
// copies are independent; two types are equal when they name the same model.
class DeviceType {
 public:
  DeviceType();
  explicit DeviceType(DeviceFamily family);
  DeviceType(DeviceFamily family, unsigned long featuresCode);
  // `options` holds one option name per line.
  DeviceType(const std::string& type, const std::string& options);
  DeviceType(const std::string& type, const std::vector<std::string>& options);

  DeviceType(const DeviceType& other);
  DeviceType& operator=(const DeviceType& other);
  // A moved-from type may only be destroyed or assigned to.
  DeviceType(DeviceType&& other) noexcept;
  DeviceType& operator=(DeviceType&& other) noexcept;
  ~DeviceType();

  void swap(DeviceType& other) noexcept { impl_.swap(other.impl_); }

  const detail::DeviceTypeImpl& deviceType() const { return *impl_; }
  DeviceFamily family() const { return impl_->family(); }
  DeviceTypeCode code() const { return impl_->code(); }
  const DeviceOptionSet& options() const { return impl_->options(); }
  bool hasOption(DeviceOption option) const { return impl_->options().contains(option); }

  // A type of code NONE belongs only to the empty mask; any other type to the
  // masks that share a bit with its family.
  bool belongsTo(DeviceFamily mask) const;

  std::string toString() const;
  void print(std::ostream& out) const;

 private:
  std::unique_ptr<detail::DeviceTypeImpl> impl_;
};

bool operator==(const DeviceType& a, const DeviceType& b);
bool operator<(const DeviceType& a, const DeviceType& b);
std::ostream& operator<<(std::ostream& out, const DeviceType& type);
std::string toString(const DeviceType& type);
bool hasOption(const DeviceType& type, const DeviceOption& option);
// The option names in name order, as the type's family names them.
std::string getOptionsAsString(const DeviceType& type, const std::string& separator);
bool isDefined(const DeviceType& type);

// Impedance-analyser capable: the IA models, or any model with the IA option
// that is not known to lack it.
bool isIa(const DeviceType& type);
bool isJvia(const DeviceType& type);
bool isVtrqa(const DeviceType& type);
bool isRhvqa(const DeviceType& type);
bool isRhvsg(const DeviceType& type);
bool isRhvqc(const DeviceType& type);
bool isRhvppc(const DeviceType& type);
bool isRhvli(const DeviceType& type);
bool isWrnli(const DeviceType& type);
// The JV family names its multi-demodulator option MD; the others JV.
bool hasJv(const DeviceType& type);

}  // namespace tolva
