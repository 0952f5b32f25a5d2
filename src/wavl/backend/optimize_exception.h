#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tolva {

// A failure of the register allocation, with the source line it concerns
// (negative when none is known).
class OptimizeException : public std::exception {
 public:
  OptimizeException(std::string text, std::int32_t sourceLine) : message(std::move(text)), line(sourceLine) {}
  char const* what() const noexcept override { return message.empty() ? "Optimize Exception" : message.c_str(); }

  std::string message;
  std::int32_t line = -1;
};

}  // namespace tolva
