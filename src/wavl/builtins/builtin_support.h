#pragma once

// Small helpers shared by the built-in function files.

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

inline std::shared_ptr<EvalResults> voidResult() { return std::make_shared<EvalResults>(VarType::void_); }
inline std::shared_ptr<EvalResults> emptyResult() { return std::make_shared<EvalResults>(); }

}  // namespace tolva::builtins
