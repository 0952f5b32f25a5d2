#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolva {

// Fills node-path templates such as "/$device$/demods/$demod$/rate": each word
// between two dollar signs is replaced by the value registered under it.
// Placeholders without a value stay in the text as written.
class Pather {
 public:
  Pather() = default;
  Pather(std::string const& name, std::string const& value);

  // Registers `value` for "$name$", replacing an earlier value of that name.
  Pather& arg(std::string const& name, std::string const& value);
  Pather& arg(std::string const& name, char const* value);

  template <class T>
    requires std::is_integral_v<T>
  Pather& multipleArgs(std::string const& name, T const& value) {
    return arg(name, std::to_string(value));
  }

  std::string expand(std::string const& text) const;
  std::string str(std::string const& text) const { return expand(text); }
  std::string expandPartial(std::string const& text) const { return expand(text); }
  std::string str() const { return expand(template_); }

  void clear();

 private:
  std::vector<std::pair<std::string, std::string>> arguments_;
  std::string template_;
};

}  // namespace tolva
