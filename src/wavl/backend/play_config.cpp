/*
 * Compares play settings, carries them through JSON and packs them into the sequencer's play word.
 * JSON keeps the full value of each field, whereas packing cuts values to their bit positions and
 * drops `now`. The packing takes its rate as a separate argument and does not read the one in the
 * configuration.
 */
#include "wavl/backend/play_config.h"

#include <boost/json.hpp>

#include "wavl/common/json_fields.h"

namespace tolva {

bool PlayConfig::operator!=(PlayConfig const& other) const {
  // Once this test has passed the two rates are equal, so the hold test below needs to look at
  // this object's rate only.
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

PlayConfig PlayConfig::fromJson(boost::json::value const& json) {
  using namespace detail;
  auto const& obj = jsonObject(json, "config");
  auto field = [&obj](char const* key) -> boost::json::value const& { return jsonField(obj, key); };
  PlayConfig config;
  config.now = jsonBool(field("now"), "now");
  config.hold = jsonBool(field("hold"), "hold");
  config.dummy = jsonBool(field("dummy"), "dummy");
  config.channelMask = jsonUnsigned32(field("channelMask"), "channelMask");
  config.rate = jsonInt32(field("rate"), "rate");
  config.suppress = jsonUnsigned32(field("suppress"), "suppress");
  config.is4Channel = jsonBool(field("is4Channel"), "is4Channel");
  config.markerBits = jsonUnsigned32(field("markerBits"), "markerBits");
  config.trigger = jsonUnsigned32(field("trigger"), "trigger");
  config.precompFlags = jsonUnsigned32(field("precompFlags"), "precompFlags");
  return config;
}

// Example: an unset configuration at rate -1 gives 0x400003, both channel bits plus the
// default-rate bit. With `hold` set it gives 0xC09F01: channel field 1, suppress 0x27C shifted to
// 0x9F00, default rate and dummy.
std::uint32_t playWord(PlayConfig const& c, std::int32_t rate) {
  // Bits beyond a field are cut off without an error, so a value cannot spill into its neighbour:
  // channel mask 0xFFFFFFFF becomes 3, and rate 16 becomes 0.
  auto field = [](std::uint32_t value, std::uint32_t shift, std::uint32_t mask) { return (value << shift) & mask; };
  bool const silent = c.dummy || c.hold;
  std::uint32_t word = 0;
  word |= field(silent ? 1u : c.channelMask, PlayConfig::channelsShift, PlayConfig::channelsMask);
  word |= field(rate > 0 ? static_cast<std::uint32_t>(rate) : 0u, PlayConfig::rateShift, PlayConfig::rateMask);
  word |= field(c.hold ? PlayConfig::holdSuppressExceptSigouts : c.suppress, PlayConfig::suppressShift,
                PlayConfig::suppressMask);
  // Takes the configured mask even for a dummy or hold play, unlike the channel field above.
  word |= field(c.is4Channel ? c.channelMask : 0u, PlayConfig::fourChannelShift, PlayConfig::fourChannelMask);
  word |= field(rate < 0 ? 1u : 0u, PlayConfig::defaultRateShift, PlayConfig::defaultRateMask);
  word |= field(silent ? 1u : 0u, PlayConfig::dummyShift, PlayConfig::dummyMask);
  word |= field(c.markerBits, PlayConfig::markerBitsShift, PlayConfig::markerBitsMask);
  word |= field(c.trigger, PlayConfig::triggerShift, PlayConfig::triggerMask);
  word |= field(c.precompFlags, PlayConfig::precompFlagShift, PlayConfig::precompFlagMask);
  return word;
}

}  // namespace tolva
