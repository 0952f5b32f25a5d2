// Arithmetic operators, shifts and waveform arithmetic of the compiler: each
// folds compile-time operands, emits instructions for operands that live in
// registers, or reports why it cannot.
#include <cmath>
#include <cstdint>

#include "wavl/backend/asm_commands.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

using namespace results;

}  // namespace

// Copies the left register into a fresh one and combines the right one into
// it with `op`, after the code of both operands.
std::shared_ptr<EvalResults> Compiler::twoRegisters(EvalResults const& left, EvalResults const& right,
                                                    AsmList::Asm (AsmCommands::*op)(AsmRegister, AsmRegister)) {
  // The instruction behind `op` changes its first register in place, so working on a copy leaves
  // the left operand's register intact for later readers. For a - b the emitted code is a's code,
  // b's code, rn = a, then rn -= b.
  auto r = empty();
  r->asmList = left.asmList;
  r->asmList.append(right.asmList);
  auto const rn = newRegister();
  r->asmList.append(asmCommands->addi(rn, regOf(left), Immediate(0)));
  r->asmList.append(((*asmCommands).*op)(rn, regOf(right)));
  r->setValue(VarType::var, rn);
  return r;
}

// ---------------------------------------------------------------------------
// Arithmetic

std::shared_ptr<EvalResults> Compiler::evalPlus(std::shared_ptr<EvalResults> const& left,
                                                std::shared_ptr<EvalResults> const& right,
                                                std::shared_ptr<Resources> /*scope*/) {
  // The pair of operand kinds picks the branch. The result with a run-time operand is a fresh
  // register, two constants are folded, and waveforms go to the waveform generator; a pair with no
  // branch, such as a string and a constant, is reported and comes back without a value.
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) {
    r->asmList = left->asmList;
    auto const rn = newRegister();
    r->asmList.append(asmCommands->addi(rn, regOf(*left), Immediate(asmCommands->toInt32(valueOf(*right)))));
    r->setValue(VarType::var, rn);
  } else if (constLike(l) && k == VarType::var) {
    // Addition commutes, so the operands are swapped to reach the branch above. The scope may be
    // null because this method does not use it.
    return evalPlus(right, left, nullptr);
  } else if (l == VarType::var && k == VarType::var) {
    return twoRegisters(*left, *right, &AsmCommands::addr);
  } else if (constLike(l) && constLike(k)) {
    // The operands are added as doubles even when both hold ints; fold also receives both of them
    // along with the sum.
    return fold(*left, *right, valueOf(*left).toDouble() + valueOf(*right).toDouble());
  } else if (l == VarType::string && k == VarType::string) {
    std::string text = valueOf(*left).toString();
    std::string const tail = valueOf(*right).toString();
    // The length is checked before the strings are joined, so an oversized result is never built.
    // A total of exactly 1048576 characters is accepted, one more is refused.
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
    // This test has to come before constWaveformAlong, which needs the length of an existing
    // waveform. The operand is then returned unchanged and the constant is not applied.
    if (passesThrough(*left)) return left;
    return combineWaveforms("add", left, constWaveformAlong(*left, valueOf(*right).toDouble()));
  } else if (constLike(l) && k == VarType::wave) {
    if (passesThrough(*right)) return right;
    return combineWaveforms("add", constWaveformAlong(*right, valueOf(*left).toDouble()), right);
  } else {
    errorAt(ErrorMessageT::CannotAddTypes, str(l), str(k));
  }
  return r;
}

// Follows the branches of evalPlus, but the operands cannot be swapped here. Subtraction of a
// waveform or of a constant from a waveform is turned into adding the negated operand, so the
// generator is only asked to "add" and "scale".
std::shared_ptr<EvalResults> Compiler::evalMinus(std::shared_ptr<EvalResults> const& left,
                                                 std::shared_ptr<EvalResults> const& right,
                                                 std::shared_ptr<Resources> /*scope*/) {
  auto r = empty();
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) {
    r->asmList = left->asmList;
    auto const rn = newRegister();
    // The constant is converted to 32 bits first and negated afterwards, so x - 5 becomes an addi
    // of -5 to x.
    r->asmList.append(
        asmCommands->addi(rn, regOf(*left), Immediate(negated(asmCommands->toInt32(valueOf(*right))))));
    r->setValue(VarType::var, rn);
  } else if (constLike(l) && k == VarType::var) {
    r->asmList = right->asmList;
    auto const rn = newRegister();
    // The constant has to sit in a register before something can be subtracted from it. Adding it
    // to register 0, which serves as zero, loads it into rn; for 10 - x, rn is 10 and then 10 - x.
    r->asmList.append(asmCommands->addi(rn, AsmRegister(0), valueOf(*left)));
    r->asmList.append(asmCommands->subr(rn, regOf(*right)));
    r->setValue(VarType::var, rn);
  } else if (l == VarType::var && k == VarType::var) {
    return twoRegisters(*left, *right, &AsmCommands::subr);
  } else if (constLike(l) && constLike(k)) {
    return fold(*left, *right, valueOf(*left).toDouble() - valueOf(*right).toDouble());
  } else if (l == VarType::wave && k == VarType::wave) {
    // The right wave is scaled by -1 first. If it passes through, scaleWaveform hands it back as
    // it is and combineWaveforms then returns one of the operands without calling the generator.
    return combineWaveforms("add", left, scaleWaveform(-1, right));
  } else if (l == VarType::wave && constLike(k)) {
    // A parameter wave has no waveform to take a length from yet; it stays
    // what it is, as with +.
    if (passesThrough(*left)) return left;
    // The level is negated, not the wave: w - 0.25 adds a constant waveform of -0.25 that has as
    // many samples as w.
    return combineWaveforms("add", left, constWaveformAlong(*left, -valueOf(*right).toDouble()));
  } else if (constLike(l) && k == VarType::wave) {
    if (passesThrough(*right)) return right;
    return combineWaveforms("add", constWaveformAlong(*right, valueOf(*left).toDouble()), scaleWaveform(-1, right));
  } else {
    errorAt(ErrorMessageT::CannotSubtractTypes, str(l), str(k));
  }
  return r;
}

// Only a register times a constant yields instructions, and both orders end in computeMult with
// the register first. Two registers match no branch and are reported as types that cannot be
// multiplied.
std::shared_ptr<EvalResults> Compiler::evalMult(std::shared_ptr<EvalResults> const& left,
                                                std::shared_ptr<EvalResults> const& right,
                                                std::shared_ptr<Resources> scope) {
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var && constLike(k)) return computeMult(left, right, scope);
  if (constLike(l) && k == VarType::var) return computeMult(right, left, scope);
  if (constLike(l) && constLike(k)) return fold(*left, *right, valueOf(*left).toDouble() * valueOf(*right).toDouble());
  if (l == VarType::wave && k == VarType::wave) return combineWaveforms("multiply", left, right);
  // Unlike a sum, a product with a constant needs no helper waveform of matching length: the
  // generator scales the samples directly. The factor goes first in both calls, whichever side it
  // stood on.
  if (constLike(l) && k == VarType::wave) return scaleWaveform(left, right);
  if (l == VarType::wave && constLike(k)) return scaleWaveform(right, left);
  errorAt(ErrorMessageT::CannotMultiplyTypes, str(l), str(k));
  return empty();
}

// The register test comes first, so a run-time operand on either side gives the VarDivision
// message whatever the other side is. Every failing path reaches the final return and yields an
// empty result, never a null pointer.
std::shared_ptr<EvalResults> Compiler::evalDiv(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right) {
  VarType const l = kindOf(*left);
  VarType const k = kindOf(*right);
  if (l == VarType::var || k == VarType::var) {
    errorMessage(errMsg[ErrorMessageT::VarDivision], -1);
  } else if (constLike(l) && constLike(k)) {
    double const divisor = valueOf(*right).toDouble();
    if (divisor == 0.0) {
      errorMessage(errMsg[ErrorMessageT::DivisionByZero], -1);
    } else {
      return fold(*left, *right, valueOf(*left).toDouble() / divisor);
    }
  } else if (constLike(l) && k == VarType::wave) {
    errorMessage(errMsg[ErrorMessageT::ConstDividedByWave], -1);
  } else if (l == VarType::wave && constLike(k)) {
    // Division of a waveform is done as scaling by the reciprocal, so dividing by 4 scales by
    // 0.25. Zero must be caught first, because 1.0 / 0.0 would give an infinite factor instead of
    // an error.
    double const divisor = valueOf(*right).toDouble();
    if (divisor == 0.0) {
      errorMessage(errMsg[ErrorMessageT::DivisionByZero], -1);
    } else {
      right->setValue(1.0 / divisor);
      return scaleWaveform(right, left);
    }
  } else {
    errorAt(ErrorMessageT::CannotDivideTypes, str(l), str(k));
  }
  return empty();
}

std::shared_ptr<EvalResults> Compiler::evalMod(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right) {
  if (isConst(*left) && isConst(*right)) {
    // std::fmod works on fractions and gives the remainder the sign of the left operand: 5.5 and 2
    // give 1.5, -7 and 3 give -1.
    return fold(*left, *right, std::fmod(valueOf(*left).toDouble(), valueOf(*right).toDouble()));
  }
  errorAt(ErrorMessageT::CannotModuloTypes, str(kindOf(*left)), str(kindOf(*right)));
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
    // The magnitude is taken in unsigned arithmetic because negating the lowest int would
    // overflow. A count of -3 gives 3, and 33 gives 1.
    std::uint32_t const magnitude = c < 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
    return static_cast<int>(magnitude & 31u);
  };
  if (constLike(l) && constLike(k)) {
    int const a = valueOf(*left).toInt();
    int const c = valueOf(*right).toInt();
    int const n = count(c);
    // A negative count flips the requested direction: 8 >> -1 is computed as 8 << 1, which is 16.
    bool const rightwards = toRight != (c < 0);
    // The left shift goes through unsigned so that bits pushed into or past the sign bit are not a
    // signed overflow.
    int const shifted = rightwards ? (a >> n) : static_cast<int>(static_cast<std::uint32_t>(a) << n);
    r->setValue(combine(l, k), combine(subOf(*left), subOf(*right)), Value(shifted));
    return r;
  }
  // From here on at least one operand must be a register. The other may still be of a kind that
  // cannot be shifted, which the two later checks report.
  if (l != VarType::var && k != VarType::var) {
    errorAt(ErrorMessageT::CannotShiftType, str(l), str(k));
    return r;
  }
  r->asmList = left->asmList;
  r->asmList.append(right->asmList);
  auto const rn = newRegister();
  r->setValue(VarType::var, combine(subOf(*left), subOf(*right)), Value(), rn);
  AsmRegister rl;
  if (l == VarType::var) {
    rl = regOf(*left);
  } else if (constLike(l)) {
    // A constant on the left is loaded into a register of its own, since the count on the right is
    // known at run time only and the shifting must be done by instructions.
    rl = newRegister();
    r->asmList.append(asmCommands->addi(rl, AsmRegister(0), Immediate(asmCommands->toInt32(valueOf(*left)))));
  } else {
    errorAt(ErrorMessageT::CannotShiftType, str(l), str(k));
    return r;
  }
  if (l == VarType::var && constLike(k)) {
    int const c = valueOf(*right).toInt();
    bool const rightwards = toRight != (c < 0);
    // The shift is unrolled into single-bit instructions on a copy, so the left register keeps its
    // value. x >> 3 emits the copy and three ssr; a count of 0 emits the copy alone.
    r->asmList.append(asmCommands->addi(rn, rl, Immediate(0)));
    for (int i = count(c); i > 0; --i) r->asmList.append(rightwards ? asmCommands->ssr(rn) : asmCommands->ssl(rn));
    return r;
  }
  if (k != VarType::var) {
    errorAt(ErrorMessageT::CannotShiftType, str(l), str(k));
    return r;
  }
  // The count is known at run time only: a loop per sign, both testing at
  // the bottom.
  AsmRegister const rr = regOf(*right);
  // `forward` shifts in the direction the source asks for and `backward` in the opposite one,
  // which the loop for negative counts uses.
  auto forward = [&](AsmRegister reg) { return toRight ? asmCommands->ssr(reg) : asmCommands->ssl(reg); };
  auto backward = [&](AsmRegister reg) { return toRight ? asmCommands->ssl(reg) : asmCommands->ssr(reg); };
  r->asmList.append(asmCommands->addi(rn, rl, Immediate(0)));
  std::string const shiftLabel = Resources::newLabel("shift");
  std::string const endLabel = Resources::newLabel("end");
  // Three ways part here: a positive count jumps to shiftLabel, zero jumps to endLabel, and a
  // negative one falls through. Zero has to leave before the loops, whose bodies run before their
  // first test; rn already holds the unshifted value.
  r->asmList.append(asmCommands->brgz(rr, shiftLabel, false));
  r->asmList.append(asmCommands->brz(rr, endLabel, false));
  // The countdown runs in a register of its own so that the variable holding the count is not
  // changed. On this path it starts from 0 - rr, so -3 becomes 3.
  auto const rt = newRegister();
  r->asmList.append(asmCommands->asmZero(rt));
  r->asmList.append(asmCommands->subr(rt, rr));
  r->asmList.append(asmCommands->andi(rt, rt, Immediate(31)));
  std::string const innerLoop = Resources::newLabel("iloop");
  r->asmList.append(asmCommands->asmLabel(innerLoop));
  r->asmList.append(backward(rn));
  r->asmList.append(asmCommands->addi(rt, rt, Immediate(-1)));
  r->asmList.append(asmCommands->brgz(rt, innerLoop, false));
  // Testing register 0 for zero makes this an unconditional jump. Without it the negative path
  // would run on into the forward loop and shift back again.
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
// Waveform arithmetic

std::shared_ptr<EvalResults> Compiler::callWaveformFunction(std::string const& function,
                                                            std::vector<Value> const& args) {
  // These three exception types become compile messages and an empty result; other exceptions
  // travel on to the caller. A null result from the generator is replaced as well, so callers can
  // dereference what they get.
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

// The left operand is tested first, so it is the one returned when both pass through. Otherwise
// the values go to the generator in source order.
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

// The value of `wave` is the name by which the front table finds its sample count. Callers must
// rule out an operand that passes through before they come here.
std::shared_ptr<EvalResults> Compiler::constWaveformAlong(EvalResults const& wave, double level) {
  auto const length = static_cast<int>(wavetableFront->getWaveformSampleLength(valueOf(wave).toString()));
  return constWaveform(length, level);
}

// Only the wave is tested for passing through. The generator takes the wave before the factor, the
// reverse of this method's own parameters.
std::shared_ptr<EvalResults> Compiler::scaleWaveform(std::shared_ptr<EvalResults> const& factor,
                                                     std::shared_ptr<EvalResults> const& wave) {
  if (passesThrough(*wave)) return wave;
  return callWaveformFunction("scale", {valueOf(*wave), valueOf(*factor)});
}

// Wraps a plain number, such as the -1 used for subtraction, in a result of its own so that the
// overload above can take it. The int is stored as a double.
std::shared_ptr<EvalResults> Compiler::scaleWaveform(int factor, std::shared_ptr<EvalResults> const& wave) {
  auto f = empty();
  f->setValue(static_cast<double>(factor));
  return scaleWaveform(f, wave);
}

// Multiplies a register by a natural constant with shifts and additions only. The product is built
// in a fresh register because the value of x is needed again for each further 1 bit.
std::shared_ptr<EvalResults> Compiler::computeMult(std::shared_ptr<EvalResults> const& reg,
                                                   std::shared_ptr<EvalResults> const& constant,
                                                   std::shared_ptr<Resources> /*scope*/) {
  Value const c = valueOf(*constant);
  double const d = c.toDouble();
  // Writing the test as a negated equality also rejects NaN, which compares unequal to itself. 2.5
  // and -1 are refused, while 3.0 counts as natural.
  if (!(d == std::floor(d)) || d < 0) {
    errorMessage(errMsg[ErrorMessageT::VarTimesNonNatural], -1);
    return empty();
  }
  if (passesThrough(*reg) || passesThrough(*constant)) return reg;
  auto const n = static_cast<std::uint32_t>(c.toInt());
  auto r = empty();
  auto const rn = newRegister();
  r->setValue(VarType::var, rn);
  r->asmList = reg->asmList;
  AsmRegister const x = regOf(*reg);
  // Zero has no set bit, so the loop below would emit nothing and leave rn unwritten.
  if (n == 0) {
    r->asmList.append(asmCommands->asmZero(rn));
    return r;
  }
  // Most significant bit first: shift what is there, add x for each 1.
  bool started = false;
  // Leading zeros emit nothing, and the first 1 copies x. For n = 5, binary 101, rn goes through
  // x, 2x, 4x and 5x: a copy, two shifts and one addition. For n = 1 only the copy is emitted.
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
