/*
 * Turns a broken assertion into an exception. The macro's operands reach showOperand through
 * showKept, which picks the overload by type, and assertionFailed joins the texts into one message
 * and throws.
 */
#include "base/errors/assertion.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

namespace {

template <class F>
std::string shortestText(F value) {
  char buffer[64];
  auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string showOperand(bool value) { return value ? "true" : "false"; }
// Shown as a number, so 'A' gives 65 and unprintable characters stay readable.
std::string showOperand(char value) { return std::to_string(static_cast<int>(value)); }
std::string showOperand(signed char value) { return std::to_string(static_cast<int>(value)); }
std::string showOperand(unsigned char value) { return std::to_string(static_cast<unsigned>(value)); }
std::string showOperand(long long value) { return std::to_string(value); }
std::string showOperand(unsigned long long value) { return std::to_string(value); }
std::string showOperand(float value) { return shortestText(value); }
std::string showOperand(double value) { return shortestText(value); }
std::string showOperand(long double value) { return shortestText(value); }

std::string showOperand(void const* value) {
  if (value == nullptr) {
    return "nullptr";
  }
  // Room for "0x" and two hex digits per byte; there is no terminator, so the string is built from
  // a range.
  char buffer[2 + 2 * sizeof(std::uintptr_t)] = {'0', 'x'};
  auto const [end, ec] = std::to_chars(buffer + 2, buffer + sizeof buffer, reinterpret_cast<std::uintptr_t>(value), 16);
  return std::string(buffer, ec == std::errc{} ? end : buffer + 2);
}

std::string showOperand(std::nullptr_t) { return "nullptr"; }
std::string showOperand(UnshownOperand) { return "?"; }

void assertionFailed(std::string_view condition, std::string_view text, char const* file, int line,
                     char const* function, std::string_view operands) {
  std::string message = "Internal error: ";
  message += text;
  message += " (";
  message += condition;
  // With size 3, a failed `size == 2` ends in "(size == 2 [3 == 2])".
  if (!operands.empty()) {
    message += " [";
    message += operands;
    message += "]";
  }
  message += ")";
  boost::throw_exception(QXInternalException(std::move(message)), boost::source_location(file, line, function));
}

}  // namespace tolva::detail
