#pragma once

#include <exception>
#include <string>

namespace tolva {

// Ends one compilation stage; the facade reports its text after the
// messages recorded so far.
class CompilerException : public std::exception {
 public:
  explicit CompilerException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override { return message_.empty() ? "Compiler Exception" : message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace tolva
