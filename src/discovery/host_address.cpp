#include "discovery/host_address.h"

#include <array>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

namespace tolva {

namespace {

constexpr std::size_t maxHostNameLength = 253;
constexpr std::size_t maxLabelLength = 63;

bool isLetterOrDigit(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHostName(std::string_view text) noexcept {
  if (text.empty() || text.size() > maxHostNameLength) return false;
  std::size_t labelStart = 0;
  while (true) {
    auto const end = text.find('.', labelStart);
    auto const label = text.substr(labelStart, end == std::string_view::npos ? end : end - labelStart);
    if (label.empty() || label.size() > maxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char const c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
    }
    if (end == std::string_view::npos) return true;
    labelStart = end + 1;
  }
}

// Hexadecimal digits, colons and the dots of an embedded IPv4 address only:
// the parser would also take a zone after '%', which may be any text.
bool isIpv6Address(std::string_view text) noexcept {
  // The longest form: six groups and an embedded IPv4 address.
  std::array<char, 46> terminated{};
  if (text.empty() || text.size() >= terminated.size()) return false;
  for (char const c : text) {
    bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  text.copy(terminated.data(), text.size());
  boost::system::error_code error;
  boost::asio::ip::make_address_v6(terminated.data(), error);
  return !error;
}

}  // namespace

// A dotted IPv4 address is a host name by these rules as well.
bool isValidHostAddress(std::string_view text) noexcept { return isHostName(text) || isIpv6Address(text); }

}  // namespace tolva
