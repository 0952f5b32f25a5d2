/*
 * Holds a module's parameters as typed values that can be set from outside and published into a
 * node tree. A setter checks and limits the value, stores it under the module mutex, passes it to
 * the bound reference if there is one, marks the parameter changed and may run its handler.
 * Publishing works apart from this: update() compares a change stamp with a read count, both under
 * their own mutex, and writes a node only when a change is pending.
 */
#include "modules/framework/module_param.h"

#include <cmath>
#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/framework/saturating_cast.h"
#include "nodes/chunk_header.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva {

// The module mutex is held by reference and must outlive the parameter. The path built from the
// name is also the key under which update() stores the node.
ModuleParam::ModuleParam(std::mutex& moduleMutex, std::string const& name, ModuleParamTraits traits,
                         std::function<void()> callback)
    : moduleMutex_(moduleMutex), localPath_("/" + name), traits_(traits), callback_(std::move(callback)) {}

ModuleParam::~ModuleParam() = default;

bool ModuleParam::hasChanged() const {
  std::lock_guard lock(counterMutex_);
  return changeStamp_ >= readCount_;
}

// Without a subscription the read count stands still, so a pending change stays pending. With
// stamp and count both 5, the node is written with time stamp 6 and the count becomes 6; the next
// pass finds 5 < 6 and writes nothing until the stamp moves.
void ModuleParam::update(CoreNodeTree& tree) {
  if (!subscribed_) return;
  std::lock_guard lock(counterMutex_);
  if (changeStamp_ >= readCount_) {
    auto node = get();
    node->updateTimeStamp(readCount_ + 1);
    tree[localPath_] = std::move(node);
  }
  ++readCount_;
}

// Equal stamp and count satisfy the test in update(), so the next pass publishes the value even
// though it did not change.
void ModuleParam::forceRefresh() {
  std::lock_guard lock(counterMutex_);
  changeStamp_ = readCount_;
}

void ModuleParam::set(double value) {
  checkDeprecated();
  setImpl(value, false);
}

void ModuleParam::set(long value) {
  checkDeprecated();
  setImpl(value, false);
}

// Only warns; the setter then carries on.
void ModuleParam::checkDeprecated() const {
  if ((traits_ & paramDeprecated) != 0) {
    TOLVA_LOG(warning) << "Module parameter " << localPath_ << " is deprecated. "
                       << "See the Meridan Programming Manual for more information.";
  }
}

void ModuleParam::callCallback() const {
  // Calling an empty std::function would throw, and a parameter may have no handler.
  if (callback_) callback_();
}

ModuleParamDouble::ModuleParamDouble(std::mutex& moduleMutex, std::string const& name, double defaultValue,
                                     std::unique_ptr<ModuleValueRefBase<double>> reference,
                                     std::function<void()> callback, ParamLimits<double> limits,
                                     ModuleParamTraits traits)
    : ModuleParam(moduleMutex, name, traits, std::move(callback)),
      value_(defaultValue),
      reference_(std::move(reference)),
      limits_(limits) {}

std::shared_ptr<QxNode> ModuleParamDouble::get() const {
  return std::make_shared<QxData<CoreDouble>>(false, CoreDouble(value_));
}

void ModuleParamDouble::setImpl(double value, bool withoutCallback) {
  checkKnown(value);
  double const clamped = limits_.clamp(value, localPath());
  bool changed = false;
  {
    std::lock_guard lock(moduleMutex());
    // The requested value is compared, not the clamped one, so a request beyond a limit can count
    // as different even when that limit is already stored.
    bool const different = significantDifference(value_, value);
    value_ = clamped;
    // A difference too small to matter is still stored, but it reaches neither the reference nor
    // the handler and sets no change mark.
    if (!different) return;
    // The reference decides whether the handler is needed; the change mark is set either way.
    // Without a reference, each value that gets this far counts as changed.
    changed = reference_ ? reference_->sync(value_) : true;
  }
  markChanged();
  // Runs after the lock is released: std::mutex cannot be locked twice by one thread, so a handler
  // that takes the module mutex would otherwise deadlock.
  if (changed && callbackWanted(withoutCallback)) callCallback();
}

void ModuleParamDouble::setImpl(long value, bool withoutCallback) {
  setImpl(static_cast<double>(value), withoutCallback);
}

ModuleParamInt::ModuleParamInt(std::mutex& moduleMutex, std::string const& name, long defaultValue,
                               std::unique_ptr<ModuleValueRefBase<long>> reference, std::function<void()> callback,
                               ParamLimits<long> limits, ModuleParamTraits traits)
    : ModuleParam(moduleMutex, name, traits, std::move(callback)),
      value_(defaultValue),
      reference_(std::move(reference)),
      limits_(limits) {}

std::shared_ptr<QxNode> ModuleParamInt::get() const {
  return std::make_shared<QxData<CoreInteger>>(false, CoreInteger(value_));
}

// NaN has no integer counterpart, so it is refused before the cast; other values are checked in
// the integer form that would be stored.
void ModuleParamInt::checkKnown(double value) const {
  if (std::isnan(value)) {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException("Cannot set a NaN to a " + getTypeString() +
                                                  " module parameter for the node " + localPath() + "."));
  }
  checkKnown(detail::saturatingCast<long>(value));
}

void ModuleParamInt::setImpl(double value, bool withoutCallback) {
  checkKnown(value);
  setImpl(detail::saturatingCast<long>(value), withoutCallback);
}

void ModuleParamInt::setImpl(long value, bool withoutCallback) {
  // Setting the current value again ends here, with no handler call and no change mark.
  if (value == value_) return;
  checkKnown(value);
  value = limits_.clamp(value, localPath());
  bool changed = false;
  {
    std::lock_guard lock(moduleMutex());
    value_ = value;
    changed = reference_ ? reference_->sync(value_) : true;
  }
  // Here the handler runs before the change mark, unlike in the double and string setters. If it
  // throws, as a handler using requireGridFits can, the mark below is not reached.
  if (changed && callbackWanted(withoutCallback)) callCallback();
  markChanged();
}

// Bypasses limits, value check, reference and handler, and marks a change even if the value is the
// same.
void ModuleParamInt::forceSet(long value) {
  {
    std::lock_guard lock(moduleMutex());
    value_ = value;
  }
  markChanged();
}

// The limits argument is accepted but not stored, as strings are not clamped.
ModuleParamString::ModuleParamString(std::mutex& moduleMutex, std::string const& name, std::string defaultValue,
                                     std::unique_ptr<ModuleValueRefBase<std::string>> reference,
                                     std::function<void()> callback, ParamLimits<std::string>,
                                     ModuleParamTraits traits)
    : ModuleParam(moduleMutex, name, traits, std::move(callback)),
      value_(std::move(defaultValue)),
      reference_(std::move(reference)) {}

std::shared_ptr<QxNode> ModuleParamString::get() const {
  return std::make_shared<QxData<std::string>>(false, value_);
}

void ModuleParamString::setImpl(std::string const& value, bool withoutCallback) {
  checkDeprecated();
  if (value == value_) return;
  bool changed = false;
  {
    std::lock_guard lock(moduleMutex());
    value_ = value;
    changed = reference_ ? reference_->sync(value_) : true;
  }
  markChanged();
  if (changed && callbackWanted(withoutCallback)) callCallback();
}

// Numbers are stored as text, so the test for an unchanged value compares the formatted strings.
void ModuleParamString::setImpl(double value, bool withoutCallback) {
  setImpl(formatParamNumber(value), withoutCallback);
}

void ModuleParamString::setImpl(long value, bool withoutCallback) {
  setImpl(formatParamNumber(value), withoutCallback);
}

// The read-only trait is added whatever the caller passes, and there is no handler; the module
// supplies the wave through set() or exchange().
ModuleParamCoreAdvisorWave::ModuleParamCoreAdvisorWave(std::mutex& moduleMutex, std::string const& name,
                                                       ModuleParamTraits traits)
    : ModuleParam(moduleMutex, name, traits | paramReadOnly, {}) {}

std::shared_ptr<QxNode> ModuleParamCoreAdvisorWave::get() const {
  auto node = std::make_shared<QxData<CoreAdvisorWave>>(true, value_);
  if (auto header = node->getLastChunkHeader()) setFlags(*header, 0x10, true);
  return node;
}

void ModuleParamCoreAdvisorWave::set(CoreAdvisorWave const& wave) {
  checkDeprecated();
  {
    std::lock_guard lock(moduleMutex());
    value_ = wave;
  }
  markChanged();
}

// Swaps instead of copying: afterwards the caller's object holds the former wave. Like set(), it
// marks a change without comparing the two.
void ModuleParamCoreAdvisorWave::exchange(CoreAdvisorWave& wave) {
  checkDeprecated();
  {
    std::lock_guard lock(moduleMutex());
    std::swap(value_, wave);
  }
  markChanged();
}

}  // namespace tolva
