#pragma once

// Reading and making evaluation results, shared by the evaluators of the compiler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/expression.h"

namespace tolva::results {

using Result = std::shared_ptr<EvalResults>;

// The type of a result that holds exactly one value; notype otherwise.
inline VarType kindOf(EvalResults const& r) {
  return r.values.size() == 1 ? r.values.front().varType : VarType::notype;
}

inline bool constLike(VarType type) { return type == VarType::const_ || type == VarType::cvar; }

inline bool single(EvalResults const& r) { return r.values.size() == 1; }

inline bool isConst(EvalResults const& r) { return constLike(kindOf(r)); }

// The value, register and sub-type of a result: those of its last entry, none without one.
inline Value valueOf(EvalResults const& r) { return r.values.empty() ? Value() : r.values.back().value; }
inline AsmRegister regOf(EvalResults const& r) { return r.values.empty() ? AsmRegister(0) : r.values.back().reg; }
inline VarSubType subOf(EvalResults const& r) { return r.values.empty() ? VarSubType::none : r.values.back().subType; }

inline bool isBool(EvalResults const& r) { return single(r) && r.values.front().subType == VarSubType::bool_; }
inline bool isTruthValue(EvalResults const& r) { return isConst(r) && r.values.front().subType == VarSubType::bool_; }

// One value of sub-type arg: a parameter of a function being defined,
// which has no waveform behind it yet.
inline bool passesThrough(EvalResults const& r) { return single(r) && r.values.front().subType == VarSubType::arg; }

inline std::shared_ptr<Expression> childOf(Expression const& node, std::size_t i) {
  return i < node.children.size() ? node.children[i] : nullptr;
}

inline Result empty() { return std::make_shared<EvalResults>(); }

// Puts the instructions of `from` behind those of `to`. A result that nothing
// else holds gives its entries up (the caller reads no more of its list);
// a shared one is copied.
inline void appendCode(AsmList& to, Result const& from) {
  if (from.use_count() == 1) {
    to.append(std::move(from->asmList));
  } else {
    to.append(from->asmList);
  }
}

// Folds two constants on doubles into a real of the combined kind.
inline Result fold(EvalResults const& left, EvalResults const& right, double value) {
  auto r = empty();
  r->setValue(combine(kindOf(left), kindOf(right)), combine(subOf(left), subOf(right)), Value(value));
  return r;
}

// Negation in 32 bits, without overflow for the smallest integer.
inline int negated(int v) { return static_cast<int>(0u - static_cast<std::uint32_t>(v)); }

}  // namespace tolva::results
