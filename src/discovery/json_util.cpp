#include "discovery/json_util.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <type_traits>

namespace tolva {

namespace detail {

std::string getValue(boost::json::value const& value, char const* defaultValue) {
  if (auto const* text = value.if_string()) {
    return std::string(text->data(), text->size());
  }
  return defaultValue;
}

std::string getValue(boost::json::value const& value, std::string const& defaultValue) {
  if (auto const* text = value.if_string()) {
    return std::string(text->data(), text->size());
  }
  return defaultValue;
}

namespace {

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // from_chars takes a leading minus only; a plus is ours to strip, once.
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') {
      return std::nullopt;
    }
  }
  auto const last = text.back();
  if (last == '+' || last == '-' || last == 'e' || last == 'E') {
    return std::nullopt;
  }
  double result = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

}  // namespace

double getValue(boost::json::value const& value, double defaultValue) {
  if (auto const* number = value.if_double()) {
    return *number;
  }
  if (auto const* text = value.if_string()) {
    return parseDouble(std::string_view(text->data(), text->size())).value_or(defaultValue);
  }
  return defaultValue;
}

std::vector<std::string> getVectorValue(boost::json::value const& value,
                                        std::vector<std::string> const& defaultValue) {
  auto const* array = value.if_array();
  if (array == nullptr) {
    return defaultValue;
  }
  std::vector<std::string> result;
  result.reserve(array->size());
  for (auto const& element : *array) {
    result.push_back(getValue(element, ""));
  }
  return result;
}

}  // namespace detail

namespace {

// Strict decimal text with one optional sign; a minus wraps modulo 2^width.
template <class T>
std::optional<T> parseUnsigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  T result = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    T const digit = static_cast<T>(c - '0');
    if (result > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::nullopt;
    }
    result = static_cast<T>(result * 10 + digit);
  }
  return negative ? static_cast<T>(-result) : result;
}

// The last character is the value; everything before it is zeros, except that
// the first may be a plus, or a minus in front of a zero.
std::optional<bool> parseBool(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  char const last = text.back();
  if (last != '0' && last != '1') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char const c = text[i];
    if (c == '0') {
      continue;
    }
    if (i == 0 && (c == '+' || (c == '-' && last == '0'))) {
      continue;
    }
    return std::nullopt;
  }
  return last == '1';
}

}  // namespace

template <class T>
T getValueFromJson(boost::json::object const& object, std::string_view key, T defaultValue) {
  auto const* value = object.if_contains(key);
  if (value == nullptr) {
    return defaultValue;
  }
  if (auto const* number = value->if_int64()) {
    if constexpr (std::is_same_v<T, bool>) {
      return *number != 0;
    } else {
      return static_cast<T>(static_cast<std::uint64_t>(*number));
    }
  }
  if (auto const* text = value->if_string()) {
    std::string_view const view(text->data(), text->size());
    if constexpr (std::is_same_v<T, bool>) {
      return parseBool(view).value_or(defaultValue);
    } else {
      return parseUnsigned<T>(view).value_or(defaultValue);
    }
  }
  return defaultValue;
}

template bool getValueFromJson<bool>(boost::json::object const&, std::string_view, bool);
template std::uint16_t getValueFromJson<std::uint16_t>(boost::json::object const&, std::string_view, std::uint16_t);
template std::uint32_t getValueFromJson<std::uint32_t>(boost::json::object const&, std::string_view, std::uint32_t);
template std::uint64_t getValueFromJson<std::uint64_t>(boost::json::object const&, std::string_view, std::uint64_t);

std::string getStringFromJson(boost::json::object const& object, std::string_view key,
                              std::string const& defaultValue) {
  auto const* value = object.if_contains(key);
  return value == nullptr ? defaultValue : detail::getValue(*value, defaultValue);
}

template <>
std::vector<std::string> getVectorFromJson<std::string>(boost::json::object const& object, std::string_view key,
                                                        std::vector<std::string> const& defaultValue) {
  auto const* value = object.if_contains(key);
  return value == nullptr ? defaultValue : detail::getVectorValue(*value, defaultValue);
}

std::string fixJsonFormat(std::string_view text) {
  std::string result;
  // Nearly every datagram is well formed: without a line feed there is
  // nothing to repair.
  if (text.find('\n') == std::string_view::npos) {
    result.assign(text);
    return result;
  }
  result.reserve(text.size() + 16);
  std::size_t position = 0;
  while (position < text.size()) {
    auto const open = text.find('"', position);
    if (open == std::string_view::npos) {
      break;
    }
    auto const close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    result.append(text, position, open - position);
    for (std::size_t i = open; i <= close; ++i) {
      if (text[i] == '\n') {
        result += "\\n";
      } else {
        result += text[i];
      }
    }
    position = close + 1;
  }
  result.append(text.substr(std::min(position, text.size())));
  return result;
}

}  // namespace tolva
