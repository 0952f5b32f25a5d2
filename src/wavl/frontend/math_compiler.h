#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolva {

class MathCompilerException : public std::exception {
 public:
  explicit MathCompilerException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "MathCompiler Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// The mathematical functions a program may apply to compile-time constants:
// 23 of one number and 5 of a list of numbers. Calls are evaluated while
// compiling; their results become constants.
class MathCompiler {
 public:
  MathCompiler();
  MathCompiler(MathCompiler const&) = delete;
  MathCompiler& operator=(MathCompiler const&) = delete;

  // Unary names exist for one argument, list names for one or more; with
  // `ignoreCount` only the name matters.
  bool functionExists(std::string const& name, std::uint64_t argumentCount, bool ignoreCount) const;
  // Throws MathCompilerException with a catalogue message on every refusal.
  double call(std::string const& name, std::vector<double> const& arguments) const;

  double abs(double x) const;
  double acos(double x) const;
  double acosh(double x) const;
  double asin(double x) const;
  double asinh(double x) const;
  double atan(double x) const;
  double atanh(double x) const;
  double cos(double x) const;
  double cosh(double x) const;
  double exp(double x) const;
  double ln(double x) const;
  double log(double x) const;
  double log2(double x) const;
  double log10(double x) const;
  double sign(double x) const;
  double sin(double x) const;
  double sinh(double x) const;
  double sqrt(double x) const;
  double tan(double x) const;
  double tanh(double x) const;
  double ceil(double x) const;
  double round(double x) const;
  double floor(double x) const;
  double avg(std::vector<double> const& values) const;
  double max(std::vector<double> const& values) const;
  double min(std::vector<double> const& values) const;
  double pow(std::vector<double> const& values) const;
  double sum(std::vector<double> const& values) const;

 private:
  std::map<std::string, std::function<double(double)>> unary_;
  std::map<std::string, std::function<double(std::vector<double> const&)>> list_;
};

}  // namespace tolva
