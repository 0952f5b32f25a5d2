/*
 * Compares play configurations, converts them to and from JSON, and packs one into the 32-bit word
 * of a play. Comparison passes over now, since that field does not enter the word either. The rate
 * to pack comes in as a separate argument, so the configuration's own rate is not read there.
 */
#include "wavl/prefetch/play_config.h"

#include <boost/json.hpp>

#include "wavl/prefetch/json_fields.h"

namespace tolva {

bool PlayConfig::operator!=(PlayConfig const& other) const {
  if (channelMask != other.channelMask || rate != other.rate || suppress != other.suppress ||
      is4Channel != other.is4Channel || markerBits != other.markerBits || trigger != other.trigger ||
      precompFlags != other.precompFlags || dummy != other.dummy) {
    return true;
  }
  // At the default rate a hold is already part of the sequencer's state.
  return hold != other.hold && rate > 0;
}

boost::json::object PlayConfig::toJson() const {
  boost::json::object obj;
  obj["channelMask"] = channelMask;
  obj["rate"] = rate;
  obj["suppress"] = suppress;
  obj["is4Channel"] = is4Channel;
  obj["markerBits"] = markerBits;
  obj["trigger"] = trigger;
  obj["precompFlags"] = precompFlags;
  obj["now"] = now;
  obj["hold"] = hold;
  obj["dummy"] = dummy;
  return obj;
}

// Reads the same keys that toJson writes, so a renamed key must change in both. Boost.JSON throws
// on a missing key or a value of the wrong kind; there are no defaults.
PlayConfig PlayConfig::fromJson(boost::json::value const& json) {
  auto const& obj = json.as_object();
  PlayConfig config;
  config.now = obj.at("now").as_bool();
  config.hold = obj.at("hold").as_bool();
  config.dummy = obj.at("dummy").as_bool();
  config.channelMask = detail::unsigned32(obj.at("channelMask"));
  config.rate = static_cast<std::int32_t>(obj.at("rate").as_int64());
  config.suppress = detail::unsigned32(obj.at("suppress"));
  config.is4Channel = obj.at("is4Channel").as_bool();
  config.markerBits = detail::unsigned32(obj.at("markerBits"));
  config.trigger = detail::unsigned32(obj.at("trigger"));
  config.precompFlags = detail::unsigned32(obj.at("precompFlags"));
  return config;
}

std::uint32_t playWord(PlayConfig const& c, std::int32_t rate) {
  // Shifts first and masks second, so each mask covers the field's final position and bits too
  // wide for the field are dropped instead of spilling into a neighbour.
  auto field = [](std::uint32_t value, std::uint32_t shift, std::uint32_t mask) { return (value << shift) & mask; };
  bool const silent = c.dummy || c.hold;
  std::uint32_t word = 0;
  word |= field(silent ? 1u : c.channelMask, PlayConfig::channelsShift, PlayConfig::channelsMask);
  // Rate 3 goes into the field as 3. Rate -1 leaves the field zero and sets the default-rate bit
  // below, while rate 0 leaves both clear.
  word |= field(rate > 0 ? static_cast<std::uint32_t>(rate) : 0u, PlayConfig::rateShift, PlayConfig::rateMask);
  word |= field(c.hold ? PlayConfig::holdSuppressExceptSigouts : c.suppress, PlayConfig::suppressShift,
                PlayConfig::suppressMask);
  word |= field(c.is4Channel ? c.channelMask : 0u, PlayConfig::fourChannelShift, PlayConfig::fourChannelMask);
  word |= field(rate < 0 ? 1u : 0u, PlayConfig::defaultRateShift, PlayConfig::defaultRateMask);
  word |= field(silent ? 1u : 0u, PlayConfig::dummyShift, PlayConfig::dummyMask);
  word |= field(c.markerBits, PlayConfig::markerBitsShift, PlayConfig::markerBitsMask);
  word |= field(c.trigger, PlayConfig::triggerShift, PlayConfig::triggerMask);
  word |= field(c.precompFlags, PlayConfig::precompFlagShift, PlayConfig::precompFlagMask);
  return word;
}

}  // namespace tolva
