/*
 * Implements a device type as a value around a heap-allocated DeviceTypeImpl holding model code,
 * family and options. The impl comes from a family factory, from text names or from the default
 * constructor, and is then read or replaced as a whole, not edited. Copying clones it, while
 * moving hands over the pointer and leaves the source null. The free functions below answer
 * questions about a type from its code, family and options.
 */
#include "device/device_type.h"

#include <ostream>

#include "device/device_family_factory.h"

namespace tolva {

namespace detail {

DeviceTypeImpl::DeviceTypeImpl() : DeviceTypeImpl(DeviceTypeCode::NONE, DeviceFamily::NONE) {}

DeviceTypeImpl::DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family)
    : code_(code), family_(family), options_(family) {}

DeviceTypeImpl::DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family, DeviceOptionSet options)
    : code_(code), family_(family), options_(std::move(options)) {}

DeviceTypeImpl::DeviceTypeImpl(std::tuple<DeviceTypeCode, DeviceFamily, DeviceOptionSet> values)
    : code_(std::get<0>(values)), family_(std::get<1>(values)), options_(std::move(std::get<2>(values))) {}

DeviceTypeImpl::DeviceTypeImpl(const DeviceTypeImpl& other)
    : code_(other.code_), family_(other.family_), options_(other.options_) {}

DeviceTypeImpl::~DeviceTypeImpl() = default;

// Copies just the three base fields whatever the dynamic type is. That is enough while subclasses
// add no state; a field added to a subclass would be lost whenever a DeviceType is copied.
std::unique_ptr<DeviceTypeImpl> DeviceTypeImpl::doClone() const { return std::make_unique<DeviceTypeImpl>(*this); }

UnknownDevice::UnknownDevice() : DeviceTypeImpl(DeviceTypeCode::UNKNOWN, DeviceFamily::UNKNOWN) {}

namespace {

// Gathers the three base-class values in one call, because the family must be known before the
// option names can be resolved against it. A type text of "" or "none" gives code NONE, and the
// option names are then not looked at. A name that is not in the model table gives UNKNOWN and
// still takes the second return.
std::tuple<DeviceTypeCode, DeviceFamily, DeviceOptionSet> genericValues(const std::string& type,
                                                                        const std::vector<std::string>& names) {
  const auto code = toDeviceTypeCode(type);
  const auto family = toDeviceFamily(type);
  if (code == DeviceTypeCode::NONE) {
    return {code, family, DeviceOptionSet(family)};
  }
  return {code, family, toDeviceOptions(names, family)};
}

}  // namespace

GenericDeviceType::GenericDeviceType(const std::string& type, const std::vector<std::string>& optionNames)
    : DeviceTypeImpl(genericValues(type, optionNames)) {}

}  // namespace detail

DeviceType::DeviceType() : impl_(std::make_unique<detail::DeviceTypeImpl>()) {}

DeviceType::DeviceType(DeviceFamily family) : impl_(detail::makeDeviceFamilyFactory(family)->makeDeviceType()) {}

DeviceType::DeviceType(DeviceFamily family, unsigned long featuresCode)
    : impl_(detail::makeDeviceFamilyFactory(family)->makeDeviceType(featuresCode)) {}

// Splits the text into names and delegates, so both text constructors build the same
// GenericDeviceType.
DeviceType::DeviceType(const std::string& type, const std::string& options)
    : DeviceType(type, splitDeviceOptions(options)) {}

DeviceType::DeviceType(const std::string& type, const std::vector<std::string>& options)
    : impl_(std::make_unique<detail::GenericDeviceType>(type, options)) {}

DeviceType::DeviceType(const DeviceType& other) : impl_(other.impl_->clone()) {}

DeviceType& DeviceType::operator=(const DeviceType& other) {
  if (this != &other) {
    // Cloning into a local first means that a throwing clone leaves this type as it was.
    auto copy = other.impl_->clone();
    impl_ = std::move(copy);
  }
  return *this;
}

DeviceType::DeviceType(DeviceType&& other) noexcept = default;

DeviceType& DeviceType::operator=(DeviceType&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DeviceType::~DeviceType() = default;

bool DeviceType::belongsTo(DeviceFamily mask) const {
  // The undefined type needs its own case: an empty mask shares no bit with anything, so the
  // intersection test below could not answer true for it.
  if (code() == DeviceTypeCode::NONE) {
    return mask == DeviceFamily::NONE;
  }
  return intersects(mask, family());
}

std::string DeviceType::toString() const { return tolva::toString(code()); }

void DeviceType::print(std::ostream& out) const { out << toString(); }

// Options take no part in equality or ordering, so a std::set of DeviceType keeps one entry per
// model, whichever options came first.
bool operator==(const DeviceType& a, const DeviceType& b) { return a.code() == b.code(); }
bool operator<(const DeviceType& a, const DeviceType& b) { return a.code() < b.code(); }

std::ostream& operator<<(std::ostream& out, const DeviceType& type) {
  type.print(out);
  return out;
}

std::string toString(const DeviceType& type) { return type.toString(); }

bool hasOption(const DeviceType& type, const DeviceOption& option) { return type.hasOption(option); }

std::string getOptionsAsString(const DeviceType& type, const std::string& separator) {
  return toString(type.options(), type.family(), separator);
}

// A type with code UNKNOWN counts as defined; this tells apart only the empty type.
bool isDefined(const DeviceType& type) { return type.code() != DeviceTypeCode::NONE; }

bool isIa(const DeviceType& type) {
  // The code decides first and the option is a fallback. RHVQA4 gives false even if its set
  // contains IA, while KX4, which is not listed, gives true exactly when IA is installed. A new
  // model code lands in the default branch unless it is added to one of the lists.
  switch (type.code()) {
    case DeviceTypeCode::VTRIA:
    case DeviceTypeCode::JVIA:
      return true;
    case DeviceTypeCode::NONE:
    case DeviceTypeCode::TQAWG:
    case DeviceTypeCode::TQAWG4:
    case DeviceTypeCode::TQAWG8:
    case DeviceTypeCode::RHVQA2:
    case DeviceTypeCode::RHVQA4:
    case DeviceTypeCode::RHVSG4:
    case DeviceTypeCode::RHVSG8:
    case DeviceTypeCode::RHVQC:
    case DeviceTypeCode::BQTR:
    case DeviceTypeCode::RHVPPC2:
    case DeviceTypeCode::RHVPPC4:
    case DeviceTypeCode::WOBN:
      return false;
    default:
      return type.hasOption(DeviceOption::IA);
  }
}

bool isJvia(const DeviceType& type) { return type.code() == DeviceTypeCode::JVIA; }
bool isVtrqa(const DeviceType& type) { return type.code() == DeviceTypeCode::VTRQA; }
// RHVQC counts here as well as in isRhvqc, so callers that treat the two differently must test
// isRhvqc first.
bool isRhvqa(const DeviceType& type) {
  const auto c = type.code();
  return c == DeviceTypeCode::RHVQA4 || c == DeviceTypeCode::RHVQA2 || c == DeviceTypeCode::RHVQC;
}
bool isRhvsg(const DeviceType& type) {
  const auto c = type.code();
  return c == DeviceTypeCode::RHVSG8 || c == DeviceTypeCode::RHVSG4;
}
bool isRhvqc(const DeviceType& type) { return type.code() == DeviceTypeCode::RHVQC; }
bool isRhvppc(const DeviceType& type) {
  const auto c = type.code();
  return c == DeviceTypeCode::RHVPPC4 || c == DeviceTypeCode::RHVPPC2;
}
bool isRhvli(const DeviceType& type) { return type.code() == DeviceTypeCode::RHVLI; }
bool isWrnli(const DeviceType& type) { return type.code() == DeviceTypeCode::WRNLI; }

bool hasJv(const DeviceType& type) {
  if (type.family() == DeviceFamily::JV) {
    return type.hasOption(DeviceOption::MD);
  }
  return type.hasOption(DeviceOption::JV);
}

}  // namespace tolva
