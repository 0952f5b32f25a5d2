// Operators, prefix operators, truth values and waveform arithmetic of the
// compiler: each folds compile-time operands, emits instructions for
// operands that live in registers, or reports why it cannot.
#include <cmath>
#include <cstdint>

#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

using namespace results;

// The longest string a compilation builds. Strings name nodes, files and
// messages; a string joined to itself in an unrolled loop doubles on every
// pass, and a few dozen passes would ask for more memory than any machine has.
constexpr std::size_t maxStringLength = std::size_t{1} << 20;

bool isConst(EvalResults const& r) { return constLike(kindOf(r)); }

VarSubType subOf(EvalResults const& r) { return r.values.empty() ? VarSubType::none : r.values.back().subType; }

// One value of sub-type arg: a parameter of a function being defined,
// which has no waveform behind it yet.
bool passesThrough(EvalResults const& r) { return r.values.size() == 1 && r.values.front().subType == VarSubType::arg; }

bool isTruthValue(EvalResults const& r) { return isConst(r) && r.values.front().subType == VarSubType::bool_; }

AsmRegister fresh() { return AsmRegister(Resources::getRegisterNumber()); }

Result empty() { return std::make_shared<EvalResults>(); }

// Folds two constants on doubles into a real of the combined kind.
Result fold(EvalResults const& left, EvalResults const& right, double value) {
  auto r = empty();
  r->setValue(combine(kindOf(left), kindOf(right)), combine(subOf(left), subOf(right)), Value(value));
  return r;
}

// Negation in 32 bits, without overflow for the smallest integer.
int negated(int v) { return static_cast<int>(0u - static_cast<std::uint32_t>(v)); }

}  // namespace

// Copies the left register into a fresh one and combines the right one into
// it with `op`, after the code of both operands.
std::shared_ptr<EvalResults> Compiler::twoRegisters(EvalResults const& left, EvalResults const& right,
                                                    AsmList::Asm (AsmCommands::*op)(AsmRegister, AsmRegister)) {
  auto r = empty();
  r->asmList = left.asmList;
  r->asmList.append(right.asmList);
  auto const rn = fresh();
  r->asmList.append(asmCommands->addi(rn, regOf(left), Immediate(0)));
  r->asmList.append(((*asmCommands).*op)(rn, regOf(right)));
  r->setValue(VarType::var, rn);
  return r;
}

template <typename... Args>
void Compiler::errorAt(int number, Args const&... args) {
  errorMessage(ErrorMessages::format(ErrorMessageT{number}, args...), -1);
}

// ---------------------------------------------------------------------------
// Commands

std::shared_ptr<EvalResults> Compiler::evalCommand(std::shared_ptr<Expression> const& node,
                                                   std::shared_ptr<Resources> scope) {
  auto result = empty();
  switch (node->command) {
    case eCASE:
      BOOST_THROW_EXCEPTION(CompilerException(errMsg[ErrorMessageT{29}]));
    case eCONTINUE:
      error(212, "continue", node->line);
      return result;
    case eBREAK:
      error(212, "break", node->line);
      return result;
    case eNEG:
      return evalNeg(node, scope);
    case ePOS:
      return evalPos(node, scope);
    case eINV:
      return evalInv(node, scope);
    case eNOT:
      return evalNot(node, scope);
    case eNOCMD:
      error(33);
      return result;
    case eIF:
      return evalIf(node, scope);
    case eIFELSE:
      return evalIfElse(node, scope);
    case eCONDEXPR:
      return evalCondExpression(node, scope);
    case eSWITCH:
      return evalSwitch(node, scope);
    case eFOR:
      return evalFor(node, scope);
    case eWHILE:
      return evalWhile(node, scope);
    case eDOWHILE:
      return evalDoWhile(node, scope);
    case eREPEAT:
      return evalRepeat(node, scope);
    case eRETURN:
      return evalReturn(node, scope);
    default:
      return result;
  }
}

// ---------------------------------------------------------------------------
// Arithmetic

std::shared_ptr<EvalResults> Compiler::evalPlus(std::shared_ptr<EvalResults> const& left,
                                                std::shared_ptr<EvalResults> const& right,
                                                std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) {
    r->asmList = left->asmList;
    auto const rn = fresh();
    r->asmList.append(asmCommands->addi(rn, regOf(*left), Immediate(asmCommands->toInt32(valueOf(*right)))));
    r->setValue(VarType::var, rn);
  } else if (constLike(l) && k == VarType::var) {
    return evalPlus(right, left, nullptr);
  } else if (l == VarType::var && k == VarType::var) {
    return twoRegisters(*left, *right, &AsmCommands::addr);
  } else if (constLike(l) && constLike(k)) {
    return fold(*left, *right, valueOf(*left).toDouble() + valueOf(*right).toDouble());
  } else if (l == VarType::string && k == VarType::string) {
    std::string text = valueOf(*left).toString();
    std::string const tail = valueOf(*right).toString();
    if (text.size() + tail.size() > maxStringLength) {
      errorMessage("a string of " + std::to_string(text.size() + tail.size()) + " characters is longer than the " +
                       std::to_string(maxStringLength) + " a string may have",
                   -1);
      return r;
    }
    text += tail;
    r->setValue(VarType::string, combine(subOf(*left), subOf(*right)), Value(std::move(text)));
  } else if (l == VarType::wave && k == VarType::wave) {
    return combineWaveforms("add", left, right);
  } else if (l == VarType::wave && constLike(k)) {
    if (passesThrough(*left)) return left;
    return combineWaveforms("add", left, constWaveformAlong(*left, valueOf(*right).toDouble()));
  } else if (constLike(l) && k == VarType::wave) {
    if (passesThrough(*right)) return right;
    return combineWaveforms("add", constWaveformAlong(*right, valueOf(*left).toDouble()), right);
  } else {
    errorAt(115, str(l), str(k));
  }
  return r;
}

std::shared_ptr<EvalResults> Compiler::evalMinus(std::shared_ptr<EvalResults> const& left,
                                                 std::shared_ptr<EvalResults> const& right,
                                                 std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) {
    r->asmList = left->asmList;
    auto const rn = fresh();
    r->asmList.append(
        asmCommands->addi(rn, regOf(*left), Immediate(negated(asmCommands->toInt32(valueOf(*right))))));
    r->setValue(VarType::var, rn);
  } else if (constLike(l) && k == VarType::var) {
    r->asmList = right->asmList;
    auto const rn = fresh();
    r->asmList.append(asmCommands->addi(rn, AsmRegister(0), valueOf(*left)));
    r->asmList.append(asmCommands->subr(rn, regOf(*right)));
    r->setValue(VarType::var, rn);
  } else if (l == VarType::var && k == VarType::var) {
    return twoRegisters(*left, *right, &AsmCommands::subr);
  } else if (constLike(l) && constLike(k)) {
    return fold(*left, *right, valueOf(*left).toDouble() - valueOf(*right).toDouble());
  } else if (l == VarType::wave && k == VarType::wave) {
    return combineWaveforms("add", left, scaleWaveform(-1, right));
  } else if (l == VarType::wave && constLike(k)) {
    // A parameter wave has no waveform to take a length from yet; it stays
    // what it is, as with +.
    if (passesThrough(*left)) return left;
    return combineWaveforms("add", left, constWaveformAlong(*left, -valueOf(*right).toDouble()));
  } else if (constLike(l) && k == VarType::wave) {
    if (passesThrough(*right)) return right;
    return combineWaveforms("add", constWaveformAlong(*right, valueOf(*left).toDouble()), scaleWaveform(-1, right));
  } else {
    errorAt(116, str(l), str(k));
  }
  return r;
}

std::shared_ptr<EvalResults> Compiler::evalMult(std::shared_ptr<EvalResults> const& left,
                                                std::shared_ptr<EvalResults> const& right,
                                                std::shared_ptr<Resources> scope) {
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) return computeMult(left, right, scope);
  if (constLike(l) && k == VarType::var) return computeMult(right, left, scope);
  if (constLike(l) && constLike(k)) return fold(*left, *right, valueOf(*left).toDouble() * valueOf(*right).toDouble());
  if (l == VarType::wave && k == VarType::wave) return combineWaveforms("multiply", left, right);
  if (constLike(l) && k == VarType::wave) return scaleWaveform(left, right);
  if (l == VarType::wave && constLike(k)) return scaleWaveform(right, left);
  errorAt(140, str(l), str(k));
  return empty();
}

std::shared_ptr<EvalResults> Compiler::evalDiv(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right) {
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var || k == VarType::var) {
    errorMessage(errMsg[ErrorMessageT{222}], -1);
  } else if (constLike(l) && constLike(k)) {
    double const divisor = valueOf(*right).toDouble();
    if (divisor == 0.0) {
      errorMessage(errMsg[ErrorMessageT{41}], -1);
    } else {
      return fold(*left, *right, valueOf(*left).toDouble() / divisor);
    }
  } else if (constLike(l) && k == VarType::wave) {
    errorMessage(errMsg[ErrorMessageT{42}], -1);
  } else if (l == VarType::wave && constLike(k)) {
    double const divisor = valueOf(*right).toDouble();
    if (divisor == 0.0) {
      errorMessage(errMsg[ErrorMessageT{41}], -1);
    } else {
      right->setValue(1.0 / divisor);
      return scaleWaveform(right, left);
    }
  } else {
    errorAt(141, str(l), str(k));
  }
  return empty();
}

std::shared_ptr<EvalResults> Compiler::evalMod(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right) {
  if (isConst(*left) && isConst(*right)) {
    return fold(*left, *right, std::fmod(valueOf(*left).toDouble(), valueOf(*right).toDouble()));
  }
  errorAt(142, str(kindOf(*left)), str(kindOf(*right)));
  return empty();
}

// ---------------------------------------------------------------------------
// Shifts

std::shared_ptr<EvalResults> Compiler::evalShift(std::shared_ptr<EvalResults> const& left,
                                                 std::shared_ptr<EvalResults> const& right,
                                                 std::shared_ptr<Resources> /*scope*/, bool toRight) {
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  // Counts go modulo 32; a negative one turns the direction round.
  auto const count = [](int c) {
    std::uint32_t const magnitude = c < 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
    return static_cast<int>(magnitude & 31u);
  };
  if (constLike(l) && constLike(k)) {
    int const a = valueOf(*left).toInt();
    int const c = valueOf(*right).toInt();
    int const n = count(c);
    bool const rightwards = toRight != (c < 0);
    int const shifted = rightwards ? (a >> n) : static_cast<int>(static_cast<std::uint32_t>(a) << n);
    r->setValue(combine(l, k), combine(subOf(*left), subOf(*right)), Value(shifted));
    return r;
  }
  if (l != VarType::var && k != VarType::var) {
    errorAt(211, str(l), str(k));
    return r;
  }
  r->asmList = left->asmList;
  r->asmList.append(right->asmList);
  auto const rn = fresh();
  r->setValue(VarType::var, combine(subOf(*left), subOf(*right)), Value(), rn);
  AsmRegister rl;
  if (l == VarType::var) {
    rl = regOf(*left);
  } else if (constLike(l)) {
    rl = fresh();
    r->asmList.append(asmCommands->addi(rl, AsmRegister(0), Immediate(asmCommands->toInt32(valueOf(*left)))));
  } else {
    errorAt(211, str(l), str(k));
    return r;
  }
  if (l == VarType::var && constLike(k)) {
    int const c = valueOf(*right).toInt();
    bool const rightwards = toRight != (c < 0);
    r->asmList.append(asmCommands->addi(rn, rl, Immediate(0)));
    for (int i = count(c); i > 0; --i) r->asmList.append(rightwards ? asmCommands->ssr(rn) : asmCommands->ssl(rn));
    return r;
  }
  if (k != VarType::var) {
    errorAt(211, str(l), str(k));
    return r;
  }
  // The count is known at run time only: a loop per sign, both testing at
  // the bottom.
  AsmRegister const rr = regOf(*right);
  auto forward = [&](AsmRegister reg) { return toRight ? asmCommands->ssr(reg) : asmCommands->ssl(reg); };
  auto backward = [&](AsmRegister reg) { return toRight ? asmCommands->ssl(reg) : asmCommands->ssr(reg); };
  r->asmList.append(asmCommands->addi(rn, rl, Immediate(0)));
  std::string const shiftLabel = Resources::newLabel("shift");
  std::string const endLabel = Resources::newLabel("end");
  r->asmList.append(asmCommands->brgz(rr, shiftLabel, false));
  r->asmList.append(asmCommands->brz(rr, endLabel, false));
  auto const rt = fresh();
  r->asmList.append(asmCommands->asmZero(rt));
  r->asmList.append(asmCommands->subr(rt, rr));
  r->asmList.append(asmCommands->andi(rt, rt, Immediate(31)));
  std::string const innerLoop = Resources::newLabel("iloop");
  r->asmList.append(asmCommands->asmLabel(innerLoop));
  r->asmList.append(backward(rn));
  r->asmList.append(asmCommands->addi(rt, rt, Immediate(-1)));
  r->asmList.append(asmCommands->brgz(rt, innerLoop, false));
  r->asmList.append(asmCommands->brz(AsmRegister(0), endLabel, false));
  r->asmList.append(asmCommands->asmLabel(shiftLabel));
  r->asmList.append(asmCommands->andi(rt, rr, Immediate(31)));
  std::string const loop = Resources::newLabel("loop");
  r->asmList.append(asmCommands->asmLabel(loop));
  r->asmList.append(forward(rn));
  r->asmList.append(asmCommands->addi(rt, rt, Immediate(-1)));
  r->asmList.append(asmCommands->brgz(rt, loop, false));
  r->asmList.append(asmCommands->asmLabel(endLabel));
  return r;
}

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
    auto const rres = fresh();
    appendEnding(*asmCommands, r->asmList, ending, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  };
  if (l == VarType::var && constLike(k)) {
    auto const rd = fresh();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*left), Immediate(negated(asmCommands->toInt32(valueOf(*right))))));
    finish(rd, Ending::greater, "true");
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = fresh();
    r->asmList.append(asmCommands->addi(
        rd, regOf(*right), Immediate(static_cast<int>(1u - static_cast<std::uint32_t>(asmCommands->toInt32(valueOf(*left)))))));
    finish(rd, Ending::notGreater, "false");
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = fresh();
    r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*right)));
    finish(rd, Ending::greater, "true");
  } else if (constLike(l) && constLike(k)) {
    r->setValue(l, VarSubType::bool_, Value(greaterThan(valueOf(*left).toDouble(), valueOf(*right).toDouble()) ? 1 : 0));
  } else {
    errorAt(146, str(l), str(k));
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
    auto const rd = fresh();
    std::string const label = Resources::newLabel("false");
    auto const rres = fresh();
    r->asmList.append(asmCommands->addi(
        rd, regOf(*left), Immediate(static_cast<int>(1u - static_cast<std::uint32_t>(asmCommands->toInt32(valueOf(*right)))))));
    appendEnding(*asmCommands, r->asmList, Ending::notGreater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = fresh();
    std::string const label = Resources::newLabel("true");
    auto const rres = fresh();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*right), Immediate(negated(asmCommands->toInt32(valueOf(*left))))));
    appendEnding(*asmCommands, r->asmList, Ending::greater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = fresh();
    r->asmList.append(asmCommands->addi(rd, regOf(*right), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*left)));
    std::string const label = Resources::newLabel("true");
    auto const rres = fresh();
    appendEnding(*asmCommands, r->asmList, Ending::greater, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  } else if (constLike(l) && constLike(k)) {
    bool const lower = greaterThan(valueOf(*right).toDouble(), valueOf(*left).toDouble());
    r->setValue(combine(l, k), VarSubType::bool_, Value(lower ? 1 : 0));
  } else {
    errorAt(146, str(l), str(k));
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
    auto const rres = fresh();
    appendEnding(*asmCommands, r->asmList, Ending::zero, rd, rres, label);
    r->setValue(VarType::var, VarSubType::bool_, Value(), rres);
  };
  if (l == VarType::var && constLike(k)) {
    auto const rd = fresh();
    double const d = valueOf(*right).toDouble();
    int const c = asmCommands->toInt32(valueOf(*right));
    if (d > 2147483647.0 && d < 4294967295.0) {
      // Negating this constant would not fit 32 bits: compare through a
      // register holding its bit pattern.
      r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
      auto const r2 = fresh();
      r->asmList.append(asmCommands->addi(r2, AsmRegister(0), Immediate(c)));
      r->asmList.append(asmCommands->subr(rd, r2));
    } else {
      r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(negated(c))));
    }
    finish(rd);
  } else if (constLike(l) && k == VarType::var) {
    auto const rd = fresh();
    r->asmList.append(
        asmCommands->addi(rd, regOf(*right), Immediate(negated(asmCommands->toInt32(valueOf(*left))))));
    finish(rd);
  } else if (l == VarType::var && k == VarType::var) {
    auto const rd = fresh();
    r->asmList.append(asmCommands->addi(rd, regOf(*left), Immediate(0)));
    r->asmList.append(asmCommands->subr(rd, regOf(*right)));
    finish(rd);
  } else if (constLike(l) && constLike(k)) {
    r->setValue(VarType::cvar, VarSubType::bool_, Value(valueOf(*left) == valueOf(*right) ? 1 : 0));
  } else {
    errorAt(146, str(l), str(k));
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
    auto const rn = fresh();
    operand->asmList.append(asmCommands->xnori(rn, regOf(*operand), Immediate(-2)));
    operand->setValue(VarType::var, VarSubType::none, Value(), rn);
  } else if (constLike(kind)) {
    operand->setValue(kind, VarSubType::none, Value(valueOf(*operand).toInt() ^ 1));
  } else {
    errorAt(16, str(kind));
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
    auto const rn = fresh();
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
    auto const rn = fresh();
    r->setValue(VarType::var, combine(subOf(*left), subOf(*right)), Value(), rn);
    r->asmList.append(asmCommands->addi(rn, regOf(*left), Immediate(0)));
    r->asmList.append(isAnd ? asmCommands->andr(rn, regOf(*right)) : asmCommands->orr(rn, regOf(*right)));
    return r;
  }
  if (constLike(l) && constLike(k)) {
    int const a = valueOf(*left).toInt();
    int const c = valueOf(*right).toInt();
    if (a < 0 || c < 0) errorAt(254, a, c);
    r->setValue(combine(l, k), combine(subOf(*left), subOf(*right)), Value(isAnd ? (a & c) : (a | c)));
    return r;
  }
  errorAt(isAnd ? 143 : 144, str(l), str(k));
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

namespace {

bool isBool(EvalResults const& r) { return r.values.size() == 1 && r.values.front().subType == VarSubType::bool_; }

}  // namespace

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
  int const message = command == eNEG ? 124 : command == eINV ? 119 : 134;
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
    auto const rn = fresh();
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
        if (i < 0) errorAt(255, i);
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
    auto const rn = fresh();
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
    errorAt(17, str(kind));
  }
  return r;
}

AsmList Compiler::jumpIf(std::shared_ptr<EvalResults> const& condition, std::string const& label, bool ifZero) {
  AsmList list;
  if (!condition || condition->values.empty()) return list;
  if (condition->values.size() > 1) {
    errorMessage(errMsg[ErrorMessageT{126}], -1);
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
    errorMessage(errMsg[ErrorMessageT{126}], -1);
  }
  return list;
}

AsmList Compiler::jumpIfZero(std::shared_ptr<EvalResults> const& condition, std::string const& label) {
  return jumpIf(condition, label, true);
}

AsmList Compiler::jumpIfNotZero(std::shared_ptr<EvalResults> const& condition, std::string const& label) {
  return jumpIf(condition, label, false);
}

// ---------------------------------------------------------------------------
// Waveform arithmetic

std::shared_ptr<EvalResults> Compiler::callWaveformFunction(std::string const& function,
                                                            std::vector<Value> const& args) {
  try {
    auto r = waveformGenerator->eval(function, args);
    return r ? r : empty();
  } catch (WaveformGeneratorException const& e) {
    errorMessage(e.what(), -1);
  } catch (WaveformGeneratorValueException const& e) {
    errorMessage(e.what(), -1);
  } catch (WavetableException const& e) {
    errorMessage(e.what(), -1);
  }
  return empty();
}

std::shared_ptr<EvalResults> Compiler::combineWaveforms(std::string const& function,
                                                        std::shared_ptr<EvalResults> const& left,
                                                        std::shared_ptr<EvalResults> const& right) {
  if (passesThrough(*left)) return left;
  if (passesThrough(*right)) return right;
  return callWaveformFunction(function, {valueOf(*left), valueOf(*right)});
}

std::shared_ptr<EvalResults> Compiler::constWaveform(int length, double level) {
  return callWaveformFunction("rect", {Value(length), Value(level)});
}

std::shared_ptr<EvalResults> Compiler::constWaveformAlong(EvalResults const& wave, double level) {
  auto const length = static_cast<int>(wavetableFront->getWaveformSampleLength(valueOf(wave).toString()));
  return constWaveform(length, level);
}

std::shared_ptr<EvalResults> Compiler::scaleWaveform(std::shared_ptr<EvalResults> const& factor,
                                                     std::shared_ptr<EvalResults> const& wave) {
  if (passesThrough(*wave)) return wave;
  return callWaveformFunction("scale", {valueOf(*wave), valueOf(*factor)});
}

std::shared_ptr<EvalResults> Compiler::scaleWaveform(int factor, std::shared_ptr<EvalResults> const& wave) {
  auto f = empty();
  f->setValue(static_cast<double>(factor));
  return scaleWaveform(f, wave);
}

std::shared_ptr<EvalResults> Compiler::computeMult(std::shared_ptr<EvalResults> const& reg,
                                                   std::shared_ptr<EvalResults> const& constant,
                                                   std::shared_ptr<Resources> /*scope*/) {
  Value const c = valueOf(*constant);
  double const d = c.toDouble();
  if (!(d == std::floor(d)) || d < 0) {
    errorMessage(errMsg[ErrorMessageT{138}], -1);
    return empty();
  }
  if (passesThrough(*reg) || passesThrough(*constant)) return reg;
  auto const n = static_cast<std::uint32_t>(c.toInt());
  auto r = empty();
  auto const rn = fresh();
  r->setValue(VarType::var, rn);
  r->asmList = reg->asmList;
  AsmRegister const x = regOf(*reg);
  if (n == 0) {
    r->asmList.append(asmCommands->asmZero(rn));
    return r;
  }
  // Most significant bit first: shift what is there, add x for each 1.
  bool started = false;
  for (int bit = 31; bit >= 0; --bit) {
    bool const set = ((n >> bit) & 1u) != 0;
    if (started) {
      r->asmList.append(asmCommands->ssl(rn));
      if (set) r->asmList.append(asmCommands->addr(rn, x));
    } else if (set) {
      r->asmList.append(asmCommands->addi(rn, x, Immediate(0)));
      started = true;
    }
  }
  return r;
}

}  // namespace tolva
