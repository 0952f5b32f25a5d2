/*
 * Turns the source path and signal name of a trigger into numbers, and says in words why a trigger
 * setting can find no trigger. Both jobs start at classifySourcePath(), whose path kind selects
 * the name tables and the trigger types that apply. signalIndexFromNode() and
 * hwTriggerIndexFromNode() lower-case the path and name, classify the path, look the name up and
 * throw when nothing matches. findsNoTrigger() reads a TriggerSetting without changing it and
 * returns the first obstacle as text. The lookups keep no state besides constant tables and
 * regexes that are built once.
 */
#include "modules/triggers/trigger_setting.h"

#include <array>
#include <locale>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

void TriggerSetting::updateHysteresis(double value) {
  hysteresis = value;
  hysteresisLow = (edge & 1) != 0 ? -value : 0.0;
  hysteresisHigh = (edge & 2) != 0 ? value : 0.0;
}

namespace {

enum class SourcePathKind { demodOrImpedance, auxIn, counter, triggerStream, other };

// regex_match needs the whole path to fit, so a path with more text before "/dev" or after
// "/sample" is other. The patterns ignore case, which lets findsNoTrigger() pass nodePath as it
// stands.
SourcePathKind classifySourcePath(std::string const& lowerPath) {
  static Regex const& demod = neverDestroyed<Regex>("/dev[0-9]+/demods/[0-9]+/sample", Regex::perl | Regex::icase);
  static Regex const& imp = neverDestroyed<Regex>("/dev[0-9]+/imps/[0-9]+/sample", Regex::perl | Regex::icase);
  static Regex const& auxIn = neverDestroyed<Regex>("/dev[0-9]+/auxins/[0-9]+/sample", Regex::perl | Regex::icase);
  static Regex const& cnt = neverDestroyed<Regex>("/dev[0-9]+/cnts/[0-9]+/sample", Regex::perl | Regex::icase);
  static Regex const& streams =
      neverDestroyed<Regex>("/dev[0-9]+/triggers/streams/[0-9]+/sample", Regex::perl | Regex::icase);
  if (boost::regex_match(lowerPath, demod) || boost::regex_match(lowerPath, imp)) {
    return SourcePathKind::demodOrImpedance;
  }
  if (boost::regex_match(lowerPath, auxIn)) return SourcePathKind::auxIn;
  if (boost::regex_match(lowerPath, cnt)) return SourcePathKind::counter;
  if (boost::regex_match(lowerPath, streams)) return SourcePathKind::triggerStream;
  return SourcePathKind::other;
}

std::string lowered(std::string const& text) {
  std::locale const locale;
  std::string out(text);
  for (char& c : out) c = std::tolower(c, locale);
  return out;
}

bool startsWith(std::string const& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A missing name is an empty optional because 0 cannot express it: "x" and "realz" have the index
// 0.
template <std::size_t N>
std::optional<std::uint64_t> lookUp(std::array<std::pair<std::string_view, std::uint64_t>, N> const& table,
                                    std::string const& name) {
  for (auto const& [key, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// "trigin1".."trigin8" style families: the name `prefix` followed by one digit
// from 1 to `count` gives masks[digit - 1].
std::optional<std::uint64_t> numbered(std::string const& name, std::string_view prefix, unsigned count,
                                      std::uint64_t firstMask) {
  // The length test guarantees that back() exists and turns away longer names such as "trigin12".
  if (name.size() != prefix.size() + 1 || !startsWith(name, prefix)) return std::nullopt;
  // A character below '0' wraps to a huge unsigned number, so the test against count refuses it
  // just as it refuses letters.
  unsigned const digit = static_cast<unsigned>(name.back() - '0');
  if (digit < 1 || digit > count) return std::nullopt;
  // "trigawgtrig3" with a first mask of 1024 gives 1024 << 2 = 4096.
  return firstMask << (digit - 1);
}

std::optional<std::uint64_t> signalIndexOf(SourcePathKind kind, std::string const& name) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> kValueNames{{
      {"x", 0}, {"y", 1}, {"r", 2}, {"realz", 0}, {"imagz", 1}}};
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kAngleNames{{
      {"absz", 2}, {"theta", 3}, {"angle", 3}, {"phasez", 3}}};
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> kAuxNames{{
      {"phase", 5}, {"auxin0", 6}, {"auxin1", 7}, {"param0", 6}, {"param1", 7}, {"dio", 8}}};
  switch (kind) {
    case SourcePathKind::demodOrImpedance:
      if (auto v = lookUp(kValueNames, name)) return v;
      if (auto v = lookUp(kAngleNames, name)) return v;
      // A prefix test, so "freq" and "frequency" both give 4.
      if (startsWith(name, "freq")) return 4;
      if (auto v = lookUp(kAuxNames, name)) return v;
      // Has to stand before the prefix test below, which would take "trigindex" for a hardware
      // line.
      if (name == "trigindex") return kTriggerIndexSignal;
      // Other names that begin with "trig" get this index without a look at the rest; whether the
      // line exists is decided by hwMaskOf().
      if (startsWith(name, "trig")) return kHardwareTriggerSignal;
      return std::nullopt;
    case SourcePathKind::auxIn:
      if (name == "auxin0") return 6;
      if (name == "auxin1") return 7;
      return std::nullopt;
    case SourcePathKind::counter:
      if (name == "value") return 9;
      if (startsWith(name, "trig")) return kHardwareTriggerSignal;
      return std::nullopt;
    case SourcePathKind::triggerStream:
      return kHardwareTriggerSignal;
    case SourcePathKind::other:
      break;
  }
  return std::nullopt;
}

// The same name can mean different bits on different path kinds: "trigin1" is 4 on a demodulator
// or counter path but 1 on a trigger stream. A mask is therefore meaningful only together with the
// source path it was derived from.
std::optional<std::uint64_t> hwMaskOf(SourcePathKind kind, std::string const& name) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kTrigIn{{
      {"trigin3", 1}, {"trigin4", 2}, {"trigin1", 4}, {"trigin2", 8}}};
  // Some names share a bit: "trigdemod4phase" and "trigdemod1phase" both give 256, so either name
  // watches the same bit.
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 10> kDemodLines{{
      {"trigdio0", 1}, {"trigdio1", 2}, {"trigout3", 16}, {"trigout4", 32}, {"trigout1", 64}, {"trigout2", 128},
      {"trigdemod4phase", 256}, {"trigdemod1phase", 256}, {"trigdemod8phase", 512}, {"trigdemod2phase", 512}}};
  switch (kind) {
    case SourcePathKind::demodOrImpedance:
      if (auto v = lookUp(kTrigIn, name)) return v;
      if (auto v = lookUp(kDemodLines, name)) return v;
      // These masks go on where the table ends: 1024 to 8192 for the four trigger lines, then
      // 16384 to 131072 for the four markers.
      if (auto v = numbered(name, "trigawgtrig", 4, 1024)) return v;
      return numbered(name, "trigawgmarker", 4, 16384);
    case SourcePathKind::counter:
      if (auto v = lookUp(kTrigIn, name)) return v;
      if (auto v = numbered(name, "trigawgtrig", 4, 1024)) return v;
      return numbered(name, "triginhd", 8, 1);
    case SourcePathKind::triggerStream:
      if (auto v = numbered(name, "trigin", 8, 1)) return v;
      if (auto v = numbered(name, "trigawgtrig", 4, 1)) return v;
      return numbered(name, "trigmiss", 8, 1);
    case SourcePathKind::auxIn:
    case SourcePathKind::other:
      break;
  }
  return std::nullopt;
}

// The trigger types the samples of a source path have a trigger kind for (the kinds the trigger factory makes
// for the value type such a path streams); a trigger stream triggers with any type, as the hardware kind.
// Continuous and burst acquisitions need no kind, and types no kind has are refused at the set.
struct TriggerKinds {
  std::uint32_t types;

  bool has(std::int64_t type) const {
    // The range tests come first and keep the shift defined: only types 1 to 8 reach it, so a
    // negative or huge type never becomes a shift count.
    return type <= static_cast<std::int64_t>(TriggerType::continuous) ||
           type >= static_cast<std::int64_t>(TriggerType::burst) || (types >> type & 1) != 0;
  }
  // "1, 3, 4 or 7".
  std::string listed() const {
    std::string out;
    for (unsigned type = 0; type < 32; ++type) {
      if ((types >> type & 1) == 0) continue;
      // The separator is " or " when no bit is left above the current one. A mask with bits 6 and
      // 8 reads "6 or 8".
      out += out.empty() ? "" : (types >> (type + 1)) == 0 ? " or " : ", ";
      out += std::to_string(type);
    }
    return out;
  }
};

constexpr std::uint32_t typeBit(TriggerType type) { return 1u << static_cast<unsigned>(type); }

// TriggerType::change is in none of the explicit sets, so type 5 is reported as having no trigger
// on demodulator, impedance, aux input and counter paths.
TriggerKinds kindsOfSourcePath(SourcePathKind kind) {
  constexpr std::uint32_t levelKinds = typeBit(TriggerType::edge) | typeBit(TriggerType::pulse) |
                                       typeBit(TriggerType::trackingEdge) | typeBit(TriggerType::trackingPulse);
  switch (kind) {
    case SourcePathKind::demodOrImpedance:
      return {levelKinds | typeBit(TriggerType::digital) | typeBit(TriggerType::hardware)};
    case SourcePathKind::auxIn:
      return {levelKinds};
    case SourcePathKind::counter:
      return {typeBit(TriggerType::hardware) | typeBit(TriggerType::eventCount)};
    case SourcePathKind::triggerStream:
    case SourcePathKind::other:
      break;
  }
  // With all bits set has() accepts every type, so these paths are never reported for their type.
  return {~0u};
}

}  // namespace

std::string TriggerSetting::findsNoTrigger(std::string const& paramPrefix) const {
  SourcePathKind const pathKind = classifySourcePath(nodePath);
  // Tested first, because the later checks presume that the type can apply to the path at all.
  if (auto const kinds = kindsOfSourcePath(pathKind); !kinds.has(type)) {
    return fmt::format("\"{0}type\" {1} has no trigger in the samples of {2}: they trigger with \"{0}type\" {3}",
                       paramPrefix, type, nodePath, kinds.listed());
  }
  // The kind that searches: trigger streams trigger as the hardware kind whatever the type.
  bool const searched =
      type > static_cast<std::int64_t>(TriggerType::continuous) && type < static_cast<std::int64_t>(TriggerType::burst);
  // On a trigger stream types 1 to 8 all count as hardware, so even type 8 needs an edge and a
  // line mask there. For continuous and burst no kind asked for below matches, and the result
  // stays empty.
  auto const searchesAs = [&](TriggerType kind) {
    return pathKind == SourcePathKind::triggerStream && searched ? kind == TriggerType::hardware : is(kind);
  };
  // Every kind but the event count triggers on the edges that "edge" selects.
  if (searched && !searchesAs(TriggerType::eventCount) && (edge & 3) == 0) {
    return fmt::format("\"{0}edge\" is {1}, which selects no edge: 1 takes rising edges, 2 falling ones, 3 both",
                       paramPrefix, edge);
  }
  // Written as a negated "less than" so that equal limits and NaN are reported too.
  if ((searchesAs(TriggerType::pulse) || searchesAs(TriggerType::trackingPulse)) && !(pulseMin < pulseMax)) {
    return fmt::format(
        "\"{0}pulse/min\" ({1} s) is not below \"{0}pulse/max\" ({2} s), so no pulse width lies "
        "between them",
        paramPrefix, pulseMin, pulseMax);
  }
  // Without the low-pass its value is the signal itself, so the signal never differs from it.
  if ((searchesAs(TriggerType::trackingEdge) || searchesAs(TriggerType::trackingPulse)) && !(bandwidth > 0)) {
    return fmt::format(
        "\"{0}bandwidth\" is {1} Hz, so the low-pass is off, and a tracking trigger compares the signal with "
        "its low-passed value, which is then the signal itself",
        paramPrefix, bandwidth);
  }
  if (searchesAs(TriggerType::digital) && bitMask == 0) {
    return fmt::format("\"{0}bitmask\" is 0, so no bit is compared, and the masked bits never change", paramPrefix);
  }
  if (searchesAs(TriggerType::hardware) && hwTriggerMask == 0) {
    return "a hardware trigger watches the trigger lines its signal names (trigin1, for one), and this signal "
           "names none";
  }
  // The cast makes a negative mask carry high bits, so -1 is reported here as well; a mask whose
  // highest bit is bit 31 passes.
  if (searchesAs(TriggerType::hardware) && (static_cast<std::uint64_t>(hwTriggerMask) >> 32) != 0) {
    return fmt::format("the hardware trigger mask {} reaches beyond the 32 trigger bits of a sample", hwTriggerMask);
  }
  if (searchesAs(TriggerType::eventCount) && eventCountMode != 1 && eventCountMode != 2) {
    return fmt::format(
        "\"{0}eventcount/mode\" is {1}, and an event count triggers only with 1 (every counter sample) or 2 "
        "(a counter that rose)",
        paramPrefix, eventCountMode);
  }
  // Empty says only that the setting itself has no obstacle; whether a trigger comes still depends
  // on the data.
  return {};
}

std::uint64_t signalIndexFromNode(PathSignalPair const& pair) {
  // The condition tests whether an index is present, not its value, so index 0 is returned and
  // does not throw.
  if (auto index = signalIndexOf(classifySourcePath(lowered(pair.path)), lowered(pair.signalBase))) {
    return *index;
  }
  BOOST_THROW_EXCEPTION(QXAPIException("Illegal source path/signal for trigger: " + pair.getPathSignal() + "."));
}

std::uint64_t hwTriggerIndexFromNode(PathSignalPair const& pair) {
  if (auto mask = hwMaskOf(classifySourcePath(lowered(pair.path)), lowered(pair.signalBase))) {
    return *mask;
  }
  BOOST_THROW_EXCEPTION(QXAPIException("Illegal source path/signal for HW trigger: " + pair.getPathSignal() + "."));
}

}  // namespace tolva
