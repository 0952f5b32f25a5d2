#pragma once

#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tolva {

// The settings of one play: which channels, at which rate, with which
// markers, trigger and precompensation. A plain value; an unset
// configuration plays every channel and has everything else off.
struct PlayConfig {
  // Field positions of the sequencer's 32-bit play configuration word.
  static constexpr std::uint32_t channelsShift = 0;
  static constexpr std::uint32_t channelsMask = 0x3;
  static constexpr std::uint32_t rateShift = 2;
  static constexpr std::uint32_t rateMask = 0x3C;
  static constexpr std::uint32_t suppressShift = 6;
  static constexpr std::uint32_t suppressMask = 0xFFFC0;
  static constexpr std::uint32_t fourChannelShift = 20;
  static constexpr std::uint32_t fourChannelMask = 0x300000;
  static constexpr std::uint32_t defaultRateShift = 22;
  static constexpr std::uint32_t defaultRateMask = 0x400000;
  static constexpr std::uint32_t dummyShift = 23;
  static constexpr std::uint32_t dummyMask = 0x800000;
  static constexpr std::uint32_t markerBitsShift = 24;
  static constexpr std::uint32_t markerBitsMask = 0xF000000;
  static constexpr std::uint32_t triggerShift = 28;
  static constexpr std::uint32_t triggerMask = 0x30000000;
  static constexpr std::uint32_t precompFlagShift = 30;
  static constexpr std::uint32_t precompFlagMask = 0xC0000000;
  // The suppress setting of a hold play: everything but the signal outputs.
  static constexpr std::uint32_t holdSuppressExceptSigouts = 0x27C;

  std::uint32_t channelMask = 0xFFFFFFFFu;
  std::int32_t rate = 0;
  std::uint32_t suppress = 0;
  bool is4Channel = false;
  std::uint32_t markerBits = 0;
  std::uint32_t trigger = 0;
  std::uint32_t precompFlags = 0;
  bool now = false;
  bool hold = false;
  bool dummy = false;

  // Whether the sequencer must be told about a change between the two. The
  // `now` flag never counts, and `hold` only counts at an explicit rate.
  bool operator!=(PlayConfig const& other) const;

  boost::json::object toJson() const;
  // Every key is required. The JSON library's own errors pass through: a
  // missing key, a wrong kind, or a number that is not exactly an unsigned
  // integer ("rate" must be a signed integer).
  static PlayConfig fromJson(boost::json::value const& json);
};

// The configuration packed into the sequencer's play word at the given rate;
// a negative rate selects the default rate.
std::uint32_t playWord(PlayConfig const& config, std::int32_t rate);

}  // namespace tolva
