#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "modules/framework/param_limits.h"

namespace tolva {

// Binds a module parameter to the module member that holds its value for the
// module's own use. sync() writes the parameter's value into the member, may
// adjust that value in place (the parameter keeps the adjusted value), and
// tells whether the member changed: only then does the parameter call its
// change callback.
template <class T>
class ModuleValueRefBase {
 public:
  virtual ~ModuleValueRefBase() = default;
  virtual bool sync(T& value) = 0;
};

// A member of the parameter's own value type.
template <class T>
class ModuleValueRef : public ModuleValueRefBase<T> {
 public:
  explicit ModuleValueRef(T& member) : member_(member) {}

  bool sync(T& value) override {
    bool changed = false;
    if constexpr (std::is_same_v<T, double>) {
      changed = significantDifference(member_, value);
    } else {
      changed = member_ != value;
    }
    member_ = value;
    return changed;
  }

 private:
  T& member_;
};

// An integer parameter (always 64-bit) bound to a narrower integer or a bool.
// Unsigned members take the value clamped to 0 ... 4294967295 (also the 64-bit
// ones), and the parameter keeps the clamped value; int members take the low
// 32 bits; bool members take value != 0.
template <class M>
class ModuleValueIntRef : public ModuleValueRefBase<long> {
 public:
  explicit ModuleValueIntRef(M& member) : member_(member) {}

  bool sync(long& value) override {
    M const old = member_;
    if constexpr (std::is_same_v<M, bool>) {
      member_ = value != 0;
    } else if constexpr (std::is_unsigned_v<M>) {
      constexpr long top = 4294967295L;
      value = value < 0 ? 0 : (value > top ? top : value);
      member_ = static_cast<M>(value);
    } else {
      member_ = static_cast<M>(value);
    }
    return old != member_;
  }

 private:
  M& member_;
};

// An integer parameter bound to a signed member that holds an unsigned 32-bit
// setting: the value is kept within 0 ... 4294967295, the parameter keeps the
// kept value, and a change is reported when the member changed.
template <class M>
class ModuleValueCapRef : public ModuleValueRefBase<long> {
 public:
  explicit ModuleValueCapRef(M& member) : member_(member) {}

  bool sync(long& value) override {
    constexpr long top = 4294967295L;
    value = value < 0 ? 0 : (value > top ? top : value);
    M const old = member_;
    member_ = static_cast<M>(value);
    return old != member_;
  }

 private:
  M& member_;
};

// No member: every value that reaches it counts as a change.
template <class T>
class ModuleValueRefVoid : public ModuleValueRefBase<T> {
 public:
  bool sync(T&) override { return true; }
};

}  // namespace tolva
