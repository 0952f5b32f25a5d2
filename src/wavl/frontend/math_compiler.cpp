/*
 * Evaluates named mathematical functions on numbers that are known while compiling. The
 * constructor fills two tables, one for functions of a single number and one for functions of a
 * list. functionExists asks these tables whether a name and an argument count go together; call
 * looks the name up again and runs the member function behind it. A refused call leaves as a
 * MathCompilerException, and the tables do not change after construction.
 */
#include "wavl/frontend/math_compiler.h"

#include <cmath>

#include "wavl/common/error_messages.h"

namespace tolva {
namespace {

// Shared exit of the domain checks below. It does not return, so the code after a check may rely
// on the argument being accepted.
[[noreturn]] void invalidArgument(char const* function) {
  throw MathCompilerException(ErrorMessages::format(ErrorMessageT::InvalidMathArgument, function));
}

}  // namespace

MathCompiler::MathCompiler() {
  // Each entry holds `this` next to the member pointer, so the table refers back to this very
  // object. A copied table would still call into the old object, which the deleted copy operations
  // rule out.
  auto bindUnary = [this](char const* name, double (MathCompiler::*f)(double) const) {
    unary_[name] = [this, f](double x) { return (this->*f)(x); };
  };
  auto bindList = [this](char const* name, double (MathCompiler::*f)(std::vector<double> const&) const) {
    list_[name] = [this, f](std::vector<double> const& v) { return (this->*f)(v); };
  };
  bindUnary("abs", &MathCompiler::abs);
  bindUnary("acos", &MathCompiler::acos);
  bindUnary("acosh", &MathCompiler::acosh);
  bindUnary("asin", &MathCompiler::asin);
  bindUnary("asinh", &MathCompiler::asinh);
  bindUnary("atan", &MathCompiler::atan);
  bindUnary("atanh", &MathCompiler::atanh);
  bindUnary("cos", &MathCompiler::cos);
  bindUnary("cosh", &MathCompiler::cosh);
  bindUnary("exp", &MathCompiler::exp);
  bindUnary("ln", &MathCompiler::ln);
  bindUnary("log", &MathCompiler::log);
  bindUnary("log2", &MathCompiler::log2);
  bindUnary("log10", &MathCompiler::log10);
  bindUnary("sign", &MathCompiler::sign);
  bindUnary("sin", &MathCompiler::sin);
  bindUnary("sinh", &MathCompiler::sinh);
  bindUnary("sqrt", &MathCompiler::sqrt);
  bindUnary("tan", &MathCompiler::tan);
  bindUnary("tanh", &MathCompiler::tanh);
  bindUnary("ceil", &MathCompiler::ceil);
  bindUnary("round", &MathCompiler::round);
  bindUnary("floor", &MathCompiler::floor);
  bindList("avg", &MathCompiler::avg);
  bindList("max", &MathCompiler::max);
  bindList("min", &MathCompiler::min);
  bindList("pow", &MathCompiler::pow);
  bindList("sum", &MathCompiler::sum);
}

// For list names the exact count is not judged here: "pow" with three arguments exists by this
// test and is refused only when it is called.
bool MathCompiler::functionExists(std::string const& name, std::uint64_t argumentCount, bool ignoreCount) const {
  if (unary_.contains(name)) {
    return ignoreCount || argumentCount == 1;
  }
  if (list_.contains(name)) {
    return ignoreCount || argumentCount != 0;
  }
  return false;
}

// Does its own checks and does not need functionExists to be asked first. A wrong count for a
// unary name is refused here, while list functions receive the arguments as they are.
double MathCompiler::call(std::string const& name, std::vector<double> const& arguments) const {
  if (auto const u = unary_.find(name); u != unary_.end()) {
    if (arguments.size() != 1) {
      throw MathCompilerException(ErrorMessages::format(ErrorMessageT::SingleArgumentOnly, name));
    }
    return u->second(arguments.front());
  }
  if (auto const l = list_.find(name); l != list_.end()) {
    return l->second(arguments);
  }
  throw MathCompilerException(ErrorMessages::format(ErrorMessageT::UnknownFunction, name));
}

double MathCompiler::abs(double x) const { return std::fabs(x); }

double MathCompiler::acos(double x) const {
  // Both comparisons are false for NaN, so a NaN argument is not refused and comes out as NaN
  // again.
  if (x > 1 || x < -1) invalidArgument("acos");
  return std::acos(x);
}

double MathCompiler::acosh(double x) const {
  if (x < 1) invalidArgument("acosh");
  return std::acosh(x);
}

double MathCompiler::asin(double x) const {
  if (x > 1 || x < -1) invalidArgument("asin");
  return std::asin(x);
}

double MathCompiler::asinh(double x) const { return std::asinh(x); }
double MathCompiler::atan(double x) const { return std::atan(x); }

double MathCompiler::atanh(double x) const {
  // The limits themselves are refused too, because atanh is infinite at 1 and -1.
  if (x >= 1 || x <= -1) invalidArgument("atanh");
  return std::atanh(x);
}

double MathCompiler::cos(double x) const { return std::cos(x); }
double MathCompiler::cosh(double x) const { return std::cosh(x); }
double MathCompiler::exp(double x) const { return std::exp(x); }

double MathCompiler::ln(double x) const {
  // Zero passes and gives negative infinity; only numbers below zero are refused.
  if (x < 0) invalidArgument("ln");
  return std::log(x);
}

// This is the base-10 logarithm, the same as log10, so log(1000) is 3; the natural logarithm goes
// by the name ln.
double MathCompiler::log(double x) const {
  if (x < 0) invalidArgument("log");
  return std::log10(x);
}

// The quotient of natural logarithms, which may differ from an exact base-2
// logarithm in the last bit; compiled programs depend on these values.
double MathCompiler::log2(double x) const {
  if (x < 0) invalidArgument("log2");
  // The divisor is the natural logarithm of 2: for x = 8 this is about 2.0794 / 0.6931, which is
  // 3.
  return std::log(x) / 0.6931471805599453;
}

double MathCompiler::log10(double x) const {
  if (x < 0) invalidArgument("log10");
  return std::log10(x);
}

// Takes only the sign bit, so the result is never 0: 0.0 gives 1 and -0.0 gives -1.
double MathCompiler::sign(double x) const { return std::copysign(1.0, x); }
double MathCompiler::sin(double x) const { return std::sin(x); }
double MathCompiler::sinh(double x) const { return std::sinh(x); }
double MathCompiler::sqrt(double x) const { return std::sqrt(x); }
double MathCompiler::tan(double x) const { return std::tan(x); }
double MathCompiler::tanh(double x) const { return std::tanh(x); }
double MathCompiler::ceil(double x) const { return std::ceil(x); }
// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double MathCompiler::round(double x) const { return std::round(x); }
double MathCompiler::floor(double x) const { return std::floor(x); }

// For {1, 2, 6} this is 9 / 3 = 3. An empty list divides 0 by 0 and gives NaN, in line with max
// and min.
double MathCompiler::avg(std::vector<double> const& values) const {
  return sum(values) / static_cast<double>(values.size());
}

double MathCompiler::max(std::vector<double> const& values) const {
  // Never reached with an empty list through functionExists; NaN says "no value".
  if (values.empty()) return std::nan("");
  // Starting from the first element instead of 0 keeps lists of negative numbers right: {-3, -1}
  // gives -1.
  double best = values.front();
  for (double v : values) {
    if (v > best) best = v;
  }
  return best;
}

double MathCompiler::min(std::vector<double> const& values) const {
  if (values.empty()) return std::nan("");
  double best = values.front();
  for (double v : values) {
    if (v < best) best = v;
  }
  return best;
}

double MathCompiler::pow(std::vector<double> const& values) const {
  // The count is enforced here because functionExists accepts any count but zero for list names.
  // The base comes first: {2, 10} gives 1024.
  if (values.size() != 2) {
    throw MathCompilerException(ErrorMessages::format(ErrorMessageT::TwoArgumentsOnly, "pow"));
  }
  return std::pow(values[0], values[1]);
}

// Adds from left to right, so rounding can depend on the order of the values; an empty list gives
// 0.
double MathCompiler::sum(std::vector<double> const& values) const {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

}  // namespace tolva
