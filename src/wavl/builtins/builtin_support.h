#pragma once

// Small helpers shared by the built-in function files.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "wavl/builtins/custom_functions.h"
#include "wavl/common/asm_register.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/eval_results.h"

namespace tolva::builtins {

inline AsmRegister const r0{0};

[[noreturn]] inline void refuse(std::string message) { throw CustomFunctionsException(std::move(message)); }
[[noreturn]] inline void refuseAt(std::string message, std::uint64_t position) {
  throw CustomFunctionsValueException(std::move(message), position);
}

template <class... Args>
[[noreturn]] void refuse(ErrorMessageT message, Args const&... args) {
  refuse(ErrorMessages::format(message, args...));
}

inline bool isVar(EvalResultValue const& value) { return value.varType == VarType::var; }
inline bool isExactConst(EvalResultValue const& value) { return value.varType == VarType::const_; }
inline bool isUnbound(EvalResultValue const& value) { return value.subType == VarSubType::arg; }

// A constant that is not a number, or infinite, names no setting: the
// frequency and phase words written for it would hold 0 or a saturated value
// in its place. Refused with message 110 at its position in the call.
inline void refuseNonFinite(EvalResultValue const& arg, std::string const& name, std::uint64_t position) {
  if (isVar(arg) || isUnbound(arg)) return;
  if (!std::isfinite(arg.value.toDouble())) {
    refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, position, name), position);
  }
}

inline std::shared_ptr<EvalResults> voidResult() { return std::make_shared<EvalResults>(VarType::void_); }
inline std::shared_ptr<EvalResults> emptyResult() { return std::make_shared<EvalResults>(); }

}  // namespace tolva::builtins
