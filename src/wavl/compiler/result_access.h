#pragma once

// Reading evaluation results, shared by the evaluators of the compiler.

#include <cstddef>
#include <memory>

#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/expression.h"

namespace tolva::results {

using Result = std::shared_ptr<EvalResults>;

// The type of a result that holds exactly one value; notype otherwise.
inline VarType kindOf(EvalResults const& r) {
  return r.values.size() == 1 ? r.values.front().varType : VarType::notype;
}

inline bool constLike(VarType type) { return type == VarType::const_ || type == VarType::cvar; }

// The value and register of a result: those of its last entry, none without one.
inline Value valueOf(EvalResults const& r) { return r.values.empty() ? Value() : r.values.back().value; }
inline AsmRegister regOf(EvalResults const& r) { return r.values.empty() ? AsmRegister(0) : r.values.back().reg; }

inline std::shared_ptr<Expression> childOf(Expression const& node, std::size_t i) {
  return i < node.children.size() ? node.children[i] : nullptr;
}

}  // namespace tolva::results
