#pragma once

#include <exception>
#include <string>

namespace tolva {

// Failure to read an ELF image: "ELF Exception" or "ELF Exception: <message>".
class ElfException : public std::exception {
 public:
  explicit ElfException(std::string const& message = {})
      : text_(message.empty() ? std::string("ELF Exception") : "ELF Exception: " + message) {}
  char const* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace tolva
