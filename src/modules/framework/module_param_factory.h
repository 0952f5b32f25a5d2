#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/framework/module_param.h"
#include "modules/framework/module_param_vector.h"

namespace tolva {

namespace detail {

// The parameter kind for a value type.
template <class T>
struct ModuleParamTypeTrait;
template <>
struct ModuleParamTypeTrait<double> {
  using Type = ModuleParamDouble;
};
template <>
struct ModuleParamTypeTrait<long> {
  using Type = ModuleParamInt;
};
template <>
struct ModuleParamTypeTrait<std::string> {
  using Type = ModuleParamString;
};

// The reference that binds a parameter of value type V to a member: the plain
// one for a member of type V, the narrowing one for another integer or a bool.
template <class V, class Member>
std::unique_ptr<ModuleValueRefBase<V>> makeValueRef(Member& member) {
  if constexpr (std::is_same_v<V, Member>) {
    return std::make_unique<ModuleValueRef<V>>(member);
  } else {
    static_assert(std::is_same_v<V, long> && std::is_integral_v<Member>,
                  "only integer parameters bind to members of another type");
    return std::make_unique<ModuleValueIntRef<Member>>(member);
  }
}

template <class M>
std::function<void()> bindMethod(M* module, void (M::*method)()) {
  return [module, method] { (module->*method)(); };
}

}  // namespace detail

// The declarative description of one parameter; modules keep static tables of
// these and turn each into a parameter with ModuleParamFactory::make.
template <class T>
struct ModuleNode {
  std::string name;
  ParamLimits<T> limits;
  T defaultValue;
  ModuleParamTraits traits = paramDefault;
};

template <class P>
class ModuleParamBuilder;

// Makes a module's parameters and registers them in its map under their local
// paths. Holds references to the map and to the module's parameter mutex,
// owning neither. Nothing is validated and nothing is locked: modules make
// their parameters while no other thread uses the map. A second parameter of
// the same name replaces the first in the map.
class ModuleParamFactory {
 public:
  using ParamMap = std::map<std::string, std::shared_ptr<ModuleParam>>;

  ModuleParamFactory(ParamMap& params, std::mutex& mutex) : params_(&params), mutex_(&mutex) {}

  template <class P, class V, class D, class R>
  std::shared_ptr<P>& doMakeParam(std::shared_ptr<P>& out, std::string const& name, ParamLimits<V> const& limits,
                                  D defaultValue, std::unique_ptr<R> reference, std::function<void()> callback,
                                  ModuleParamTraits traits) {
    out = std::make_shared<P>(*mutex_, name, static_cast<V>(defaultValue), std::move(reference), std::move(callback),
                              limits, traits);
    registerParam(out);
    return out;
  }

  template <class M, class P, class V, class D, class R>
  std::shared_ptr<P>& doMakeParam(std::shared_ptr<P>& out, std::string const& name, ParamLimits<V> const& limits,
                                  D defaultValue, std::unique_ptr<R> reference, M* module, std::type_identity_t<void (M::*)()> method,
                                  ModuleParamTraits traits) {
    return doMakeParam<P, V>(out, name, limits, std::move(defaultValue), std::move(reference),
                             detail::bindMethod(module, method), traits);
  }

  // The member's current value is the default; the member is not written.
  template <class P, class Member, class M>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, std::string const& name,
                                ParamLimits<typename P::Value> const& limits, Member* member, M* module,
                                std::type_identity_t<void (M::*)()> method, ModuleParamTraits traits = paramDefault) {
    return doMakeParam<M, P, typename P::Value>(out, name, limits, *member,
                                                detail::makeValueRef<typename P::Value>(*member), module, method,
                                                traits);
  }

  template <class P, class Member, class M>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, std::string const& name,
                                ParamLimits<typename P::Value> const& limits, typename P::Value defaultValue,
                                Member* member, M* module, std::type_identity_t<void (M::*)()> method,
                                ModuleParamTraits traits = paramDefault) {
    return doMakeParam<M, P, typename P::Value>(out, name, limits, std::move(defaultValue),
                                                detail::makeValueRef<typename P::Value>(*member), module, method,
                                                traits);
  }

  template <class P, class Member>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, std::string const& name,
                                ParamLimits<typename P::Value> const& limits, typename P::Value defaultValue,
                                Member* member, ModuleParamTraits traits = paramDefault) {
    return doMakeParam<P, typename P::Value>(out, name, limits, std::move(defaultValue),
                                             detail::makeValueRef<typename P::Value>(*member),
                                             std::function<void()>(), traits);
  }

  template <class P, class M>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, std::string const& name,
                                ParamLimits<typename P::Value> const& limits, typename P::Value defaultValue,
                                M* module, std::type_identity_t<void (M::*)()> method, ModuleParamTraits traits = paramDefault) {
    return doMakeParam<M, P, typename P::Value>(
        out, name, limits, std::move(defaultValue),
        std::make_unique<ModuleValueRefVoid<typename P::Value>>(), module, method, traits);
  }

  template <class P>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, std::string const& name,
                                ParamLimits<typename P::Value> const& limits, typename P::Value defaultValue,
                                ModuleParamTraits traits = paramDefault) {
    return doMakeParam<P, typename P::Value>(out, name, limits, std::move(defaultValue),
                                             std::make_unique<ModuleValueRefVoid<typename P::Value>>(),
                                             std::function<void()>(), traits);
  }

  // Marks the parameter subscribed and stores it under its local path,
  // replacing silently whatever was there.
  void registerParam(std::shared_ptr<ModuleParam> const& param) {
    std::string const path = param->localPath();
    param->subscribe();
    (*params_)[path] = param;
  }

  template <class T>
  ModuleParamBuilder<typename detail::ModuleParamTypeTrait<T>::Type> make(ModuleNode<T> const& node) const;

 private:
  ParamMap* params_;
  std::mutex* mutex_;
};

// An unfinished parameter: bind a member and a callback, then makeAndRegister.
template <class P>
class ModuleParamBuilder {
 public:
  using Value = typename P::Value;

  ModuleParamBuilder(ModuleParamFactory const& factory, ModuleNode<Value> const& node)
      : factory_(factory), name_(node.name), limits_(node.limits), default_(node.defaultValue),
        traits_(node.traits) {}

  // Binds the member and writes the default into it at once (with the
  // reference's adjustments, such as the clamp of an unsigned member).
  template <class Member>
  ModuleParamBuilder&& bindReference(Member& member) && {
    reference_ = detail::makeValueRef<Value>(member);
    Value copy = default_;
    reference_->sync(copy);
    return std::move(*this);
  }

  ModuleParamBuilder&& setCallback(std::function<void()> callback) && {
    callback_ = std::move(callback);
    return std::move(*this);
  }

  template <class M>
  ModuleParamBuilder&& setCallback(M* module, std::type_identity_t<void (M::*)()> method) && {
    callback_ = detail::bindMethod(module, method);
    return std::move(*this);
  }

  std::shared_ptr<P> makeAndRegister();

 private:
  // A copy (two references), so that a builder may outlive the factory
  // object it came from, such as the one a module's paramFactory() returns.
  ModuleParamFactory factory_;
  std::string name_;
  ParamLimits<Value> limits_;
  Value default_;
  ModuleParamTraits traits_;
  std::unique_ptr<ModuleValueRefBase<Value>> reference_;
  std::function<void()> callback_;
};

template <class T>
ModuleParamBuilder<typename detail::ModuleParamTypeTrait<T>::Type> ModuleParamFactory::make(
    ModuleNode<T> const& node) const {
  return ModuleParamBuilder<typename detail::ModuleParamTypeTrait<T>::Type>(*this, node);
}

template <class P>
std::shared_ptr<P> ModuleParamBuilder<P>::makeAndRegister() {
  auto reference = reference_ ? std::move(reference_) : std::make_unique<ModuleValueRefVoid<Value>>();
  std::shared_ptr<P> out;
  return factory_.doMakeParam<P, Value>(out, name_, limits_, default_, std::move(reference), callback_, traits_);
}

}  // namespace tolva
