#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "modules/framework/module_param.h"
#include "modules/framework/saturating_cast.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {

// A parameter holding a vector of T (unsigned 8 to 64 bit, float or double).
// Modules make double vectors only; the others are targets of vector sets.
template <class T>
class ModuleParamVector : public ModuleParam {
 public:
  using Value = std::vector<T>;

  ModuleParamVector(std::mutex& moduleMutex, std::string const& name, std::vector<T> const& defaultValue,
                    std::unique_ptr<ModuleValueRefBase<std::vector<T>>> reference,
                    std::function<void()> const& callback, ParamLimits<std::vector<T>>, ModuleParamTraits traits)
      : ModuleParam(moduleMutex, name, traits, callback), value_(defaultValue), reference_(std::move(reference)) {}

  std::shared_ptr<QxNode> get() const override {
    return std::make_shared<QxData<CoreVectorData>>(false, CoreVectorData(value_));
  }
  std::string getTypeString() const override { return "QXVectorData"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }

  void set(std::vector<T> value) { setImpl(std::move(value), false); }
  using ModuleParam::set;

  void setImpl(std::vector<T> value, bool withoutCallback) {
    checkDeprecated();
    if (equalsCurrent(value)) return;
    bool changed = false;
    {
      std::lock_guard lock(moduleMutex());
      value_ = std::move(value);
      changed = reference_ ? reference_->sync(value_) : true;
    }
    forceRefresh();
    if (changed && callbackWanted(withoutCallback)) callCallback();
  }

  // Overwrite every element with the number (the length stays); no member
  // write, no change mark, no callback.
  void setImpl(double value, bool) override { fill(value); }
  void setImpl(long value, bool) override { fill(value); }

  std::vector<T> const& getVector() const { return value_; }

 private:
  // Integer elements compare bytewise; floating ones with ==, so that a NaN
  // element counts as a change on every set.
  bool equalsCurrent(std::vector<T> const& value) const {
    if (value.size() != value_.size()) return false;
    if constexpr (std::is_integral_v<T>) {
      return value.empty() || std::memcmp(value.data(), value_.data(), value.size() * sizeof(T)) == 0;
    } else {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!(value[i] == value_[i])) return false;
      }
      return true;
    }
  }

  template <class N>
  void fill(N number) {
    T element{};
    if constexpr (std::is_integral_v<T> && std::is_floating_point_v<N>) {
      element = detail::saturatingCast<T>(number);
    } else {
      element = static_cast<T>(number);
    }
    std::lock_guard lock(moduleMutex());
    std::fill(value_.begin(), value_.end(), element);
  }

  std::vector<T> value_;
  std::unique_ptr<ModuleValueRefBase<std::vector<T>>> reference_;
};

}  // namespace tolva
