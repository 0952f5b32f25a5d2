// Comparisons, bitwise and logical operators, prefix operators and truth
// values of the compiler: each folds compile-time operands, emits
// instructions for operands that live in registers, or reports why it cannot.
#include <cstdint>

#include "wavl/backend/asm_commands.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using namespace results;

}  // namespace

// ---------------------------------------------------------------------------
// Comparisons

namespace {

// Leaves 1 in `result` when `difference` is > 0 (greater), <= 0 (not
// greater) or == 0 (zero).
enum class Ending { greater, notGreater, zero };

void appendEnding(AsmCommands& cmd, AsmList& list, Ending ending, AsmRegister difference, AsmRegister result,
                  std::string const& label) {
  switch (ending) {
    case Ending::greater:
      list.append(cmd.asmOne(result));
      list.append(cmd.brgz(difference, label, false));
      list.append(cmd.asmZero(result));
      break;
    case Ending::notGreater:
      list.append(cmd.asmZero(result));
      list.append(cmd.brgz(difference, label, false));
      list.append(cmd.asmOne(result));
      break;
    case Ending::zero:
      list.append(cmd.asmOne(result));
      list.append(cmd.brz(difference, label, false));
      list.append(cmd.asmZero(result));
      break;
  }
  list.append(cmd.asmLabel(label));
}

bool greaterThan(double a, double b) { return a > b; }

}  // namespace

std::shared_ptr<EvalResults> Compiler::evalGreater(std::shared_ptr<EvalResults> const& left,
                                                   std::shared_ptr<EvalResults> const& right,
                                                   std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  r->asmList = left->asmList;
  r->asmList.append(right->asmList);
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  auto finish = [&](AsmRegister rd, Ending ending, char const* prefix) {
    std::string const label = Resources::newLabel(prefix);
    auto const rres = newRegister();
    appendEnding(*asmCommands, r->asmList, ending, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  };
  if (l == VarType::var && constLike(k)) {
    auto const rd = newRegister();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*left), Immediate(negated(asmCommands->toInt32(valueOf(*right))))));
    finish(rd, Ending::greater, "true");
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = newRegister();
    r->asmList.append(asmCommands->addi(
        rd, regOf(*right), Immediate(static_cast<int>(1u - static_cast<std::uint32_t>(asmCommands->toInt32(valueOf(*left)))))));
    finish(rd, Ending::notGreater, "false");
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = newRegister();
    r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*right)));
    finish(rd, Ending::greater, "true");
  } else if (constLike(l) && constLike(k)) {
    r->setValue(l, VarSubType::bool_, Value(greaterThan(valueOf(*left).toDouble(), valueOf(*right).toDouble()) ? 1 : 0));
  } else {
    errorAt(ErrorMessageT::CannotCompareTypes, str(l), str(k));
  }
  return r;
}

std::shared_ptr<EvalResults> Compiler::evalLower(std::shared_ptr<EvalResults> const& left,
                                                 std::shared_ptr<EvalResults> const& right,
                                                 std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  r->asmList = left->asmList;
  r->asmList.append(right->asmList);
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) {
    auto const rd = newRegister();
    std::string const label = Resources::newLabel("false");
    auto const rres = newRegister();
    r->asmList.append(asmCommands->addi(
        rd, regOf(*left), Immediate(static_cast<int>(1u - static_cast<std::uint32_t>(asmCommands->toInt32(valueOf(*right)))))));
    appendEnding(*asmCommands, r->asmList, Ending::notGreater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = newRegister();
    std::string const label = Resources::newLabel("true");
    auto const rres = newRegister();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*right), Immediate(negated(asmCommands->toInt32(valueOf(*left))))));
    appendEnding(*asmCommands, r->asmList, Ending::greater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = newRegister();
    r->asmList.append(asmCommands->addi(rd, regOf(*right), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*left)));
    std::string const label = Resources::newLabel("true");
    auto const rres = newRegister();
    appendEnding(*asmCommands, r->asmList, Ending::greater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (constLike(l) && constLike(k)) {
    bool const lower = greaterThan(valueOf(*right).toDouble(), valueOf(*left).toDouble());
    r->setValue(combine(l, k), VarSubType::bool_, Value(lower ? 1 : 0));
  } else {
    errorAt(ErrorMessageT::CannotCompareTypes, str(l), str(k));
  }
  return r;
}

std::shared_ptr<EvalResults> Compiler::evalEqual(std::shared_ptr<EvalResults> const& left,
                                                 std::shared_ptr<EvalResults> const& right,
                                                 std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  r->asmList = left->asmList;
  r->asmList.append(right->asmList);
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  auto finish = [&](AsmRegister rd) {
    std::string const label = Resources::newLabel("true");
    auto const rres = newRegister();
    appendEnding(*asmCommands, r->asmList, Ending::zero, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  };
  if (l == VarType::var && constLike(k)) {
    auto const rd = newRegister();
    double const d = valueOf(*right).toDouble();
    int const c = asmCommands->toInt32(valueOf(*right));
    if (d > 2147483647.0 && d < 4294967295.0) {
      // Negating this constant would not fit 32 bits: compare through a
      // register holding its bit pattern.
      r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
      auto const r2 = newRegister();
      r->asmList.append(asmCommands->addi(r2, AsmRegister(0), Immediate(c)));
      r->asmList.append(asmCommands->subr(rd, r2));
    } else {
      r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(negated(c))));
    }
    finish(rd);
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = newRegister();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*right), Immediate(negated(asmCommands->toInt32(valueOf(*left))))));
    finish(rd);
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = newRegister();
    r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*right)));
    finish(rd);
  } else if (constLike(l) && constLike(k)) {
    r->setValue(VarType::cvar, VarSubType::bool_, Value(valueOf(*left) == valueOf(*right) ? 1 : 0));
  } else {
    errorAt(ErrorMessageT::CannotCompareTypes, str(l), str(k));
  }
  return r;
}

std::shared_ptr<EvalResults> Compiler::invertBool(std::shared_ptr<EvalResults> operand,
                                                  std::shared_ptr<Resources> scope) {
  if (!operand) return empty();
  if (!(operand->values.size() == 1 && operand->values.front().subType == VarSubType::bool_)) {
    operand = valueToBool(operand, scope);
  }
  VarType const kind = kindOf(*operand);
  if (kind == VarType::var) {
    auto const rn = newRegister();
    operand->asmList.append(asmCommands->xnori(rn, regOf(*operand), Immediate(-2)));
    operand->setValue(VarType::var, VarSubType::none, Value(), rn);
  } else if (constLike(kind)) {
    operand->setValue(kind, VarSubType::none, Value(valueOf(*operand).toInt() ^ 1));
  } else {
    errorAt(ErrorMessageT::CannotInvertType, str(kind));
  }
  return operand;
}

// ---------------------------------------------------------------------------
// Bitwise and logical operators

std::shared_ptr<EvalResults> Compiler::bitwise(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> const& scope, bool isAnd) {
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  // A truth value that decides the outcome alone (false for &, true for |)
  // is the result; the other one leaves the register's truth value.
  auto decides = [&](EvalResults const& c) { return c.values.front().value.toBool() != isAnd; };
  auto asTruth = [&](std::shared_ptr<EvalResults> const& reg) {
    auto b = valueToBool(reg, scope);
    auto out = empty();
    out->asmList = b->asmList;
    out->setValue(VarType::var, combine(subOf(*b), subOf(*reg)), Value(), regOf(*b));
    return out;
  };
  auto constant = [&](EvalResults const& c) {
    auto out = empty();
    out->setValue(kindOf(c), VarSubType::bool_, valueOf(c));
    return out;
  };
  auto immediate = [&](std::shared_ptr<EvalResults> const& reg, EvalResults const& c) {
    r->asmList = reg->asmList;
    auto const rn = newRegister();
    r->setValue(VarType::var, combine(subOf(*left), subOf(*right)), Value(), rn);
    r->asmList.append(isAnd ? asmCommands->andi(rn, regOf(*reg), valueOf(c))
                            : asmCommands->ori(rn, regOf(*reg), valueOf(c)));
    return r;
  };
  if (l == VarType::var && constLike(k)) {
    if (isTruthValue(*right)) return decides(*right) ? constant(*right) : asTruth(left);
    return immediate(left, *right);
  }
  if (constLike(l) && k == VarType::var) {
    if (isTruthValue(*left)) return decides(*left) ? constant(*left) : asTruth(right);
    return immediate(right, *left);
  }
  if (l == VarType::var && k == VarType::var) {
    r->asmList = left->asmList;
    r->asmList.append(right->asmList);
    auto const rn = newRegister();
    r->setValue(VarType::var, combine(subOf(*left), subOf(*right)), Value(), rn);
    r->asmList.append(asmCommands->addi(rn, regOf(*left), Immediate(0)));
    r->asmList.append(isAnd ? asmCommands->andr(rn, regOf(*right)) : asmCommands->orr(rn, regOf(*right)));
    return r;
  }
  if (constLike(l) && constLike(k)) {
    int const a = valueOf(*left).toInt();
    int const c = valueOf(*right).toInt();
    if (a < 0 || c < 0) errorAt(ErrorMessageT::NegativeBitwiseOperands, a, c);
    r->setValue(combine(l, k), combine(subOf(*left), subOf(*right)), Value(isAnd ? (a & c) : (a | c)));
    return r;
  }
  errorAt(isAnd ? ErrorMessageT::CannotAndTypes : ErrorMessageT::CannotOrTypes, str(l), str(k));
  return r;
}

std::shared_ptr<EvalResults> Compiler::evalAnd(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> scope) {
  return bitwise(left, right, scope, true);
}

std::shared_ptr<EvalResults> Compiler::evalOr(std::shared_ptr<EvalResults> const& left,
                                              std::shared_ptr<EvalResults> const& right,
                                              std::shared_ptr<Resources> scope) {
  return bitwise(left, right, scope, false);
}

std::shared_ptr<EvalResults> Compiler::evalLogAnd(std::shared_ptr<EvalResults> left,
                                                  std::shared_ptr<EvalResults> right,
                                                  std::shared_ptr<Resources> scope) {
  if (!isBool(*left)) left = valueToBool(left, scope);
  if (!isBool(*right)) right = valueToBool(right, scope);
  return evalAnd(left, right, scope);
}

std::shared_ptr<EvalResults> Compiler::evalLogOr(std::shared_ptr<EvalResults> left, std::shared_ptr<EvalResults> right,
                                                 std::shared_ptr<Resources> scope) {
  if (!isBool(*left)) left = valueToBool(left, scope);
  if (!isBool(*right)) right = valueToBool(right, scope);
  return evalOr(left, right, scope);
}

// ---------------------------------------------------------------------------
// Prefix operators

std::shared_ptr<EvalResults> Compiler::evalPos(std::shared_ptr<Expression> const& node,
                                               std::shared_ptr<Resources> scope) {
  auto r = node->children.empty() ? nullptr : evaluate(node->children.front(), scope);
  return r ? r : empty();
}

std::shared_ptr<EvalResults> Compiler::evalNeg(std::shared_ptr<Expression> const& node,
                                               std::shared_ptr<Resources> scope) {
  return unary(node, scope, eNEG);
}

std::shared_ptr<EvalResults> Compiler::evalInv(std::shared_ptr<Expression> const& node,
                                               std::shared_ptr<Resources> scope) {
  return unary(node, scope, eINV);
}

std::shared_ptr<EvalResults> Compiler::evalNot(std::shared_ptr<Expression> const& node,
                                               std::shared_ptr<Resources> scope) {
  return unary(node, scope, eNOT);
}

std::shared_ptr<EvalResults> Compiler::unary(std::shared_ptr<Expression> const& node,
                                             std::shared_ptr<Resources> const& scope, ECommandType command) {
  ErrorMessageT const message = command == eNEG   ? ErrorMessageT::NegateNeedsConstOrVar
                                : command == eINV ? ErrorMessageT::InvertNeedsConstOrVar
                                                  : ErrorMessageT::LogicalInvertNeedsConstOrVar;
  auto r = node->children.empty() ? nullptr : evaluate(node->children.front(), scope);
  if (!r) {
    errorAt(message, "none");
    return empty();
  }
  if (r->values.size() != 1) {
    errorAt(message, "notype");
    return r;
  }
  VarType const kind = kindOf(*r);
  Value const v = valueOf(*r);
  if (kind == VarType::var) {
    AsmRegister const s = regOf(*r);
    auto const rn = newRegister();
    switch (command) {
      case eNEG:
        r->asmList.append(asmCommands->addi(rn, AsmRegister(0), Immediate(0)));
        r->asmList.append(asmCommands->subr(rn, s));
        break;
      case eINV:
        r->asmList.append(asmCommands->addi(rn, AsmRegister(0), Immediate(-1)));
        r->asmList.append(asmCommands->subr(rn, s));
        break;
      default: {
        std::string const nonZero = Resources::newLabel("nzero");
        std::string const end = Resources::newLabel("end");
        r->asmList.append(asmCommands->asmZero(rn));
        r->asmList.append(asmCommands->brz(s, nonZero, false));
        r->asmList.append(asmCommands->br(end, false));
        r->asmList.append(asmCommands->asmLabel(nonZero));
        r->asmList.append(asmCommands->asmOne(rn));
        r->asmList.append(asmCommands->asmLabel(end));
        break;
      }
    }
    r->setValue(VarType::var, VarSubType::none, Value(), rn);
    return r;
  }
  if (constLike(kind)) {
    switch (command) {
      case eNEG:
        r->setValue(VarType::const_, Value(-v.toDouble()));
        break;
      case eINV: {
        int const i = v.toInt();
        if (i < 0) errorAt(ErrorMessageT::NegativeBitwiseOperand, i);
        r->setValue(VarType::const_, Value(~i));
        break;
      }
      default:
        r->setValue(VarType::const_, Value(v.toInt() == 0 ? 1 : 0));
        break;
    }
    return r;
  }
  if (command == eNEG && kind == VarType::wave) return scaleWaveform(-1, r);
  if (command == eNOT && (kind == VarType::string || kind == VarType::wave)) {
    r->setValue(VarType::const_, Value(v.toString().empty() ? 0 : 1));
    return r;
  }
  errorAt(message, str(kind));
  return r;
}

// ---------------------------------------------------------------------------
// Truth values and branches

std::shared_ptr<EvalResults> Compiler::valueToBool(std::shared_ptr<EvalResults> const& operand,
                                                   std::shared_ptr<Resources> /*scope*/) {
  if (!operand) return empty();
  if (isBool(*operand)) return operand;
  auto r = empty();
  r->asmList = operand->asmList;
  VarType const kind = kindOf(*operand);
  if (kind == VarType::var) {
    auto const rn = newRegister();
    std::string const label = Resources::newLabel("bool");
    r->asmList.append(asmCommands->asmZero(rn));
    r->asmList.append(asmCommands->brz(regOf(*operand), label, false));
    r->asmList.append(asmCommands->asmOne(rn));
    r->asmList.append(asmCommands->asmLabel(label));
    r->setValue(VarType::var, VarSubType::bool_, Value(), rn);
  } else if (constLike(kind)) {
    r->setValue(kind, VarSubType::none, Value(valueOf(*operand).toInt() != 0 ? 1 : 0));
  } else if (kind == VarType::string) {
    r->setValue(VarType::const_, Value(valueOf(*operand).toString().empty() ? 0 : 1));
  } else {
    errorAt(ErrorMessageT::NotABooleanExpression, str(kind));
  }
  return r;
}

AsmList Compiler::jumpIf(std::shared_ptr<EvalResults> const& condition, std::string const& label, bool ifZero) {
  AsmList list;
  if (!condition || condition->values.empty()) return list;
  if (condition->values.size() > 1) {
    errorMessage(errMsg[ErrorMessageT::InvalidBranchArgument], -1);
    return list;
  }
  VarType const kind = kindOf(*condition);
  if (kind == VarType::var) {
    list.append(ifZero ? asmCommands->brz(regOf(*condition), label, false)
                       : asmCommands->brnz(regOf(*condition), label, false));
  } else if (constLike(kind)) {
    bool const zero = valueOf(*condition).toInt() == 0;
    if (zero == ifZero) list.append(asmCommands->br(label, false));
  } else {
    errorMessage(errMsg[ErrorMessageT::InvalidBranchArgument], -1);
  }
  return list;
}

AsmList Compiler::jumpIfZero(std::shared_ptr<EvalResults> const& condition, std::string const& label) {
  return jumpIf(condition, label, true);
}

AsmList Compiler::jumpIfNotZero(std::shared_ptr<EvalResults> const& condition, std::string const& label) {
  return jumpIf(condition, label, false);
}

}  // namespace tolva
