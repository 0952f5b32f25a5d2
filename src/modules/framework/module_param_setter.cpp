/*
 * Turns a value and a parameter into a task that applies the value when it is run. The task is
 * also a visitor: running it passes it to the parameter's accept, which calls back the visit
 * overload for the parameter's kind. That overload and the value type, fixed at compile time,
 * decide between the parameter's own set and a refusal by exception. Vector payloads are first
 * converted to the parameter's element type.
 */
#include "modules/framework/module_param_setter.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors/exception.h"
#include "modules/framework/module_param_vector.h"
#include "modules/framework/saturating_cast.h"
#include "nodes/vector/vector_data_conversion.h"

namespace tolva::detail {
namespace {

// Names the value's side of the refusal text; the parameter's side comes from the caller. A double
// sent to a string parameter "/a" gives "Cannot set a Double to a String module parameter for the
// node /a." Each V that can be refused needs a branch here.
template <class V>
char const* valueName() {
  if constexpr (std::is_same_v<V, std::string>) return "String";
  if constexpr (std::is_same_v<V, long>) return "Integer";
  if constexpr (std::is_same_v<V, double>) return "Double";
  if constexpr (std::is_same_v<V, std::complex<double>>) return "Complex";
  if constexpr (std::is_same_v<V, CoreVectorData>) return "Vector";
}

// The payload of vector data as elements of T. Floating elements going to an
// integer T are truncated and saturate at the ends of T's range (NaN gives 0);
// every other pair converts as the node model does.
template <class T>
struct SaturatingVectorDispatcher {
  using ReturnType = std::vector<T>;
  // Held by reference, so the record must outlive the dispatch.
  CoreVectorData const& record;

  // An empty vector is an ordinary result to setVector, which sets it like any other.
  ReturnType invalid(QXVectorElementType_enum) const { return {}; }

  template <class E>
  ReturnType apply(VectorTypeTag<E> tag) const {
    if constexpr (std::is_integral_v<T> && std::is_floating_point_v<E>) {
      ReturnType result;
      auto const& bytes = record.vectorData();
      if (!bytes) return result;
      // Whole elements only: 10 bytes of 4-byte floats give 2 elements, and the last 2 bytes are
      // ignored.
      std::size_t const n = bytes->size() / sizeof(E);
      result.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        E value;
        // Copied out because a byte buffer need not be aligned for E.
        std::memcpy(&value, bytes->data() + i * sizeof(E), sizeof(E));
        result.push_back(saturatingCast<T>(value));
      }
      return result;
    } else {
      return CoreVectorData::GetVectorDataDispatcher<T>{record}.apply(tag);
    }
  }
};

template <class V>
class ModuleParamSetter : public threading::Task, public ModuleParamVisitor {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> param, V value) : param_(std::move(param)), value_(std::move(value)) {}

  // Reached by parameter kinds that do not override accept.
  void visit(ModuleParam& p) override { setNumber(p); }
  void visit(ModuleParamDouble& p) override { setNumber(p); }
  void visit(ModuleParamInt& p) override { setNumber(p); }
  void visit(ModuleParamString& p) override {
    if constexpr (std::is_same_v<V, std::string>) {
      p.set(std::move(value_));
    } else {
      // Numbers are refused here too, although the parameter's numeric setImpl could store them as
      // text.
      refuse(p, p.getTypeString());
    }
  }
  void visit(ModuleParamCoreAdvisorWave& p) override { refuse(p, p.getTypeString()); }
  void visit(ModuleParamVector<std::uint8_t>& p) override { setVector(p); }
  void visit(ModuleParamVector<std::uint16_t>& p) override { setVector(p); }
  void visit(ModuleParamVector<std::uint32_t>& p) override { setVector(p); }
  void visit(ModuleParamVector<std::uint64_t>& p) override { setVector(p); }
  void visit(ModuleParamVector<float>& p) override { setVector(p); }
  void visit(ModuleParamVector<double>& p) override { setVector(p); }

 private:
  void doExecute() override { param_->accept(*this); }

  [[noreturn]] void refuse(ModuleParam const& p, std::string const& kind) const {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException(std::string("Cannot set a ") + valueName<V>() + " to a " + kind +
                                                  " module parameter for the node " + p.localPath() + "."));
  }

  void setNumber(ModuleParam& p) {
    if constexpr (std::is_same_v<V, long> || std::is_same_v<V, double>) {
      // V picks the base overload, and the virtual setImpl behind it converts: 2.7 sent to an
      // integer parameter becomes 2 before its limits apply.
      p.set(value_);
    } else {
      refuse(p, p.getTypeString());
    }
  }

  template <class T>
  void setVector(ModuleParamVector<T>& p) {
    if constexpr (std::is_same_v<V, CoreVectorData>) {
      // The payload is moved out of the task, so a task is good for one run.
      CoreVectorData const data = std::move(value_);
      p.set(dispatchOnVectorType(data.elementType, SaturatingVectorDispatcher<T>{data}));
    } else {
      refuse(p, "QXVectorData");
    }
  }

  // Shared ownership keeps the parameter alive while the task waits, even if the module's map
  // drops it.
  std::shared_ptr<ModuleParam> param_;
  V value_;
};

}  // namespace

template <class V>
std::unique_ptr<threading::Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, V value) {
  return std::make_unique<ModuleParamSetter<V>>(std::move(param), std::move(value));
}

// The template body is visible only here, so a further value type needs its own instantiation to
// link.
template std::unique_ptr<threading::Task> wrapSetCommand<std::string>(std::shared_ptr<ModuleParam>, std::string);
template std::unique_ptr<threading::Task> wrapSetCommand<long>(std::shared_ptr<ModuleParam>, long);
template std::unique_ptr<threading::Task> wrapSetCommand<double>(std::shared_ptr<ModuleParam>, double);
template std::unique_ptr<threading::Task> wrapSetCommand<std::complex<double>>(std::shared_ptr<ModuleParam>,
                                                                               std::complex<double>);
template std::unique_ptr<threading::Task> wrapSetCommand<CoreVectorData>(std::shared_ptr<ModuleParam>,
                                                                         CoreVectorData);

}  // namespace tolva::detail
