#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/framework/module_value_ref.h"
#include "modules/framework/param_limits.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_node.h"
#include "nodes/samples/core_result_waves.h"

namespace tolva {

class ModuleParam;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
class ModuleParamCoreAdvisorWave;
template <class T>
class ModuleParamVector;

namespace detail {

// Double dispatch over the parameter kinds.
class ModuleParamVisitor {
 public:
  virtual void visit(ModuleParam& param) = 0;
  virtual void visit(ModuleParamDouble& param) = 0;
  virtual void visit(ModuleParamInt& param) = 0;
  virtual void visit(ModuleParamString& param) = 0;
  virtual void visit(ModuleParamCoreAdvisorWave& param) = 0;
  virtual void visit(ModuleParamVector<std::uint8_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint16_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint32_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint64_t>& param) = 0;
  virtual void visit(ModuleParamVector<float>& param) = 0;
  virtual void visit(ModuleParamVector<double>& param) = 0;

 protected:
  ~ModuleParamVisitor() = default;
};

}  // namespace detail

// One named, typed setting or result of a module. API callers reach it by its
// local path ("/" + name) through the module; the module reads the member the
// parameter is bound to and hears of changes through the change callback.
//
// Two locks: the module's parameter mutex (shared by all its parameters) is
// held while a value is stored and written into the member; the parameter's
// own counter mutex guards only the change bookkeeping. The module mutex is
// always taken first, and neither is held while the callback runs. Values are
// read without a lock; the module serialises readers with its mutex.
class ModuleParam {
 public:
  ModuleParam(std::mutex& moduleMutex, std::string const& name, ModuleParamTraits traits,
              std::function<void()> callback);
  virtual ~ModuleParam();
  ModuleParam(ModuleParam const&) = delete;
  ModuleParam& operator=(ModuleParam const&) = delete;

  // A new node holding the current value.
  virtual std::shared_ptr<QxNode> get() const = 0;
  virtual std::string getTypeString() const = 0;
  virtual void accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }
  // `withoutCallback` true suppresses the change callback.
  virtual void setImpl(double value, bool withoutCallback) = 0;
  virtual void setImpl(long value, bool withoutCallback) = 0;

  std::string const& localPath() const { return localPath_; }
  bool isReadOnly() const { return (traits_ & paramReadOnly) != 0; }
  ModuleParamTraits traits() const { return traits_; }

  void subscribe() { subscribed_ = true; }
  void unsubscribe() { subscribed_ = false; }
  bool hasSubscribers() const { return subscribed_; }

  // Changed since the last read pass.
  bool hasChanged() const;
  // A subscribed parameter that changed since the last pass is written into
  // the tree under its local path, stamped with the number of passes it has
  // seen; every call counts as a pass. The caller holds the module mutex.
  void update(CoreNodeTree& tree);
  // The next update writes the node even if nothing was set.
  void forceRefresh();

  // The deprecation warning, then setImpl with the callback.
  void set(double value);
  void set(long value);
  void checkDeprecated() const;
  void callCallback() const;

 protected:
  // Records a change for the next read pass.
  void markChanged() { forceRefresh(); }
  std::mutex& moduleMutex() const { return moduleMutex_; }
  bool callbackWanted(bool withoutCallback) const { return !withoutCallback && static_cast<bool>(callback_); }

 private:
  std::mutex& moduleMutex_;
  std::string localPath_;
  ModuleParamTraits traits_;
  bool subscribed_ = false;
  std::uint64_t changeStamp_ = 0;
  std::uint64_t readCount_ = 0;
  mutable std::mutex counterMutex_;
  std::function<void()> callback_;
};

class ModuleParamDouble : public ModuleParam {
 public:
  using Value = double;

  ModuleParamDouble(std::mutex& moduleMutex, std::string const& name, double defaultValue,
                    std::unique_ptr<ModuleValueRefBase<double>> reference, std::function<void()> callback,
                    ParamLimits<double> limits, ModuleParamTraits traits);

  std::shared_ptr<QxNode> get() const override;
  std::string getTypeString() const override { return "Double"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(long value, bool withoutCallback) override;
  void setWithoutCallback(double value) { setImpl(value, true); }
  // Refuses a value the parameter cannot take (limits with a refusal).
  void checkKnown(double value) const { checkParamValueKnown(limits_, value, localPath()); }
  double getDouble() const { return value_; }

 private:
  double value_;
  std::unique_ptr<ModuleValueRefBase<double>> reference_;
  ParamLimits<double> limits_;
};

class ModuleParamInt : public ModuleParam {
 public:
  using Value = long;

  ModuleParamInt(std::mutex& moduleMutex, std::string const& name, long defaultValue,
                 std::unique_ptr<ModuleValueRefBase<long>> reference, std::function<void()> callback,
                 ParamLimits<long> limits, ModuleParamTraits traits);

  std::shared_ptr<QxNode> get() const override;
  std::string getTypeString() const override { return "Integer (64 bit)"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  // Truncates toward zero; values beyond the 64-bit range saturate first. A NaN
  // has no integer value and is refused with QXTypeMismatchException.
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(long value, bool withoutCallback) override;
  void setWithoutCallback(long value) { setImpl(value, true); }
  // Stores the value as it is: no clamping, no member write, no callback.
  void forceSet(long value);
  // Refuses a value the parameter does not know (limits that refuse values outside).
  void checkKnown(long value) const { checkParamValueKnown(limits_, value, localPath()); }
  // As checkKnown of the value setImpl(double) would store; a NaN, which no integer stands for, is refused too.
  void checkKnown(double value) const;
  long getInt() const { return value_; }
  double getDouble() const { return static_cast<double>(value_); }

 private:
  long value_;
  std::unique_ptr<ModuleValueRefBase<long>> reference_;
  ParamLimits<long> limits_;
};

class ModuleParamString : public ModuleParam {
 public:
  using Value = std::string;

  ModuleParamString(std::mutex& moduleMutex, std::string const& name, std::string defaultValue,
                    std::unique_ptr<ModuleValueRefBase<std::string>> reference, std::function<void()> callback,
                    ParamLimits<std::string> limits, ModuleParamTraits traits);

  std::shared_ptr<QxNode> get() const override;
  std::string getTypeString() const override { return "String"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  void set(std::string const& value) { setImpl(value, false); }
  void setImpl(std::string const& value, bool withoutCallback);
  void setWithoutCallback(std::string const& value) { setImpl(value, true); }
  // The number as a stream prints it by default, set as text.
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(long value, bool withoutCallback) override;
  std::string getString() const { return value_; }

  using ModuleParam::set;

 private:
  std::string value_;
  std::unique_ptr<ModuleValueRefBase<std::string>> reference_;
};

// A result of an advisor module: read-only for API callers, set by the module.
class ModuleParamCoreAdvisorWave : public ModuleParam {
 public:
  ModuleParamCoreAdvisorWave(std::mutex& moduleMutex, std::string const& name, ModuleParamTraits traits);

  std::shared_ptr<QxNode> get() const override;
  std::string getTypeString() const override { return "QXAdvisorWave"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  // Numbers mean nothing to a wave.
  void setImpl(double, bool) override {}
  void setImpl(long, bool) override {}
  void set(CoreAdvisorWave const& wave);
  // Takes `wave` over and hands the wave held so far back in it, without
  // copying either: a module that recomputes a result of millions of points
  // fills the wave it got back the last time instead of fresh memory.
  void exchange(CoreAdvisorWave& wave);
  CoreAdvisorWave const& getWave() const { return value_; }

  using ModuleParam::set;

 private:
  CoreAdvisorWave value_;
};

}  // namespace tolva
