#pragma once

#include <string_view>

namespace tolva {

// Whether `text` is something a connection can be made to: a host name as
// RFC 1123 allows it (labels of 1 to 63 letters, digits and hyphens, neither
// first nor last a hyphen, joined by dots, 253 characters at most) or a
// numeric IPv4 or IPv6 address (without a zone). An address that a peer
// names is checked with it before it is handed on as a server's address.
bool isValidHostAddress(std::string_view text) noexcept;

}  // namespace tolva
