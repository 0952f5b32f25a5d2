#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tolva {

// Adjusts listing flags by keyword arguments: "all" set to True first clears
// every flag; every other keyword names one flag (recursive, absolute,
// leavesonly/leafsonly, settingsonly, streamingonly, subscribedonly,
// basechannel/basechannelonly, getonly, excludestreaming, excludevectors) and
// sets it when true, clears it when false. A keyword that names no flag, or a
// flag outside `allowed`, raises TypeError "got an unexpected flag '<name>'".
std::uint32_t handleListNodesFlags(std::uint32_t flags, pybind11::dict const& kwargs, std::uint32_t allowed);

// The flags of listNodes-style calls: at most one positional flags value
// (`defaults` when there is none), then the keywords. More positional values
// raise TypeError "<method>() takes 1 optional positional argument but more
// were given".
std::uint32_t listingFlags(char const* method, pybind11::args const& args, pybind11::kwargs const& kwargs,
                           std::uint32_t defaults, std::uint32_t allowed);

// The arguments of get(paths, *args, **kwargs): positional `flat` (a bool) and
// `flags`, the keyword "flat", and the flag keywords.
struct GetArguments {
  bool flat = false;
  std::uint32_t flags = 8;
  // Whether the caller chose flags (positionally, or by any flag keyword).
  bool flagsGiven = false;
};
GetArguments getArguments(pybind11::args const& args, pybind11::kwargs const& kwargs);

// An unsigned 32-bit value given by a caller, `what` naming it in the errors:
// TypeError for anything but an integer, ValueError for one below 0 or above
// 2**32 - 1.
std::uint32_t unsignedArgument(pybind11::handle value, std::string const& what);

// Every listing flag bit.
inline constexpr std::uint32_t kAllListFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100000 | 0x1000000;

}  // namespace tolva
