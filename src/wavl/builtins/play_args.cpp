/*
 * Sorts the arguments of a play builtin into waves for each core and channel, and reads the
 * optional rate that may follow them. parse finds where the waves end, and the kind of the first
 * argument decides between counted channels and channels given by number. Both ways fill
 * coreAssignments, which getMaxSampleLength reads later, so parse has to run first. Waves with a
 * known name are loaded on the way, because their channel count affects the result. The index
 * parse returns is where a caller can look for the rate.
 */
#include "wavl/builtins/play_args.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "wavl/backend/play_config.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/builtins/custom_functions.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/error_messages.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

bool isWaveArg(EvalResultValue const& value) {
  return value.varType == VarType::string || value.varType == VarType::wave;
}

}  // namespace

using builtins::refuseAt;

// Gives an empty string for a value that was not set, which the callers here take as "no waveform
// to look up".
std::string valueText(EvalResultValue const& value) {
  return value.value.getType() == Value::none ? std::string() : value.value.toString();
}

// True for values known at compile time; a var, which lives in a register, is not among them.
bool isConstArg(EvalResultValue const& value) {
  return value.varType == VarType::const_ || value.varType == VarType::cvar;
}

// Fillers are the constants that parseImplicitChannels places on the further channels of a
// multichannel wave.
bool PlayArgs::isFiller(EvalResultValue const& value) { return isConstArg(value); }

// maxChannels is computed from channelsPerCore, so that member must stay declared before it. With
// two channels per core and grouping 2 the limit is 4, spread over two entries of coreAssignments;
// there is at least one entry even for grouping 0.
PlayArgs::PlayArgs(AWGCompilerConfig const& config, std::shared_ptr<WavetableFront> table, WarningCallback callback,
                   std::string name, bool aux)
    : channelsPerCore(static_cast<std::int16_t>(aux ? config.channelCountFourChannel : config.channelCount)),
      maxChannels(static_cast<std::int16_t>(channelsPerCore * config.channelGrouping)),
      coreAssignments(static_cast<std::size_t>(std::max(config.channelGrouping, 1))),
      wavetable(std::move(table)),
      warningCallback(std::move(callback)),
      builtinName(std::move(name)) {}

// Returns the index just after the last wave, which leaves trailing arguments to the caller. For
// (1, w1, 2, w2, 3) it is 4, and the final 3 can be read as a rate.
std::size_t PlayArgs::parse(Arguments const& args, std::size_t first) {
  if (first >= args.size())
    throw CustomFunctionsException(ErrorMessages::format(ErrorMessageT::ExpectsWaveformName, builtinName));
  std::size_t end = first;
  bool anyWave = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (isWaveArg(args[i])) {
      end = i + 1;
      anyWave = true;
    }
    if (args[i].subType == VarSubType::arg) hasArgParameter = true;
  }
  // Without any string or wave the whole list is parsed, so that the parser can report what is
  // wrong at the right argument.
  if (!anyWave) end = args.size();
  std::int32_t const used = isWaveArg(args[first]) ? parseImplicitChannels(args, first, end)
                                                    : parseExplicitChannels(args, first, end);
  if (used > maxChannels)
    refuseAt(ErrorMessages::format(ErrorMessageT::TooManyChannels, builtinName, maxChannels, used), 0);
  return end;
}

// Gives channels out in order, each wave taking as many as it has. A two-channel wave followed by
// a single one yields the wave on 0, a filler on 1 and the second wave on 2, and 3 is returned.
// Channels count from 0 here and from 1 in messages.
std::int32_t PlayArgs::parseImplicitChannels(Arguments const& args, std::size_t first, std::size_t last) {
  std::int32_t channel = 0;
  for (std::size_t p = first; p < last; ++p) {
    auto const& arg = args[p];
    if (arg.varType == VarType::var || isConstArg(arg)) {
      refuseAt(ErrorMessages::format(ErrorMessageT::MixedChannelNumbering, builtinName), p);
    }
    if (!addChannelWave(channel, arg, p)) {
      refuseAt(ErrorMessages::format(ErrorMessageT::InvalidPlayChannel, channel + 1, maxChannels), p);
    }
    // A parameter has no known waveform yet, so it is not loaded and counts as one channel.
    if (arg.subType == VarSubType::arg) {
      ++channel;
      continue;
    }
    auto const wave = secureLoadWaveform(valueText(arg), p);
    std::int32_t const channels = std::max<std::int32_t>(wave->signal.channels, 1);
    EvalResultValue const filler{VarType::const_, VarSubType::none, Value(-1), AsmRegister(-1)};
    for (std::int32_t c = 1; c < channels; ++c) {
      if (!addChannelWave(channel + c, filler, p)) {
        refuseAt(ErrorMessages::format(ErrorMessageT::InvalidPlayChannel, channel + c + 1, maxChannels), p);
      }
    }
    channel += channels;
  }
  return channel;
}

// Reads groups of channel numbers, each followed by a wave. The result counts assignments and not
// channels: a wave on two channels of one core counts once, and one spread over two cores counts
// twice.
std::int32_t PlayArgs::parseExplicitChannels(Arguments const& args, std::size_t first, std::size_t last) {
  std::int32_t count = 0;
  std::size_t p = first;
  while (p < last) {
    if (args[p].varType != VarType::var && !isConstArg(args[p])) {
      refuseAt(ErrorMessages::format(ErrorMessageT::MixedChannelNumbering, builtinName), p);
    }
    std::vector<std::vector<std::uint32_t>> local(coreAssignments.size());
    std::vector<std::int32_t> given;
    while (isConstArg(args[p])) {
      if (args[p].subType != VarSubType::arg) {
        std::int32_t const c = args[p].value.toInt();
        if (c < 1 || c > maxChannels)
          refuseAt(ErrorMessages::format(ErrorMessageT::InvalidPlayChannel, c, maxChannels), p);
        if (std::find(given.begin(), given.end(), c) != given.end()) {
          refuseAt(ErrorMessages::format(ErrorMessageT::ChannelDefinedTwice, c), p);
        }
        given.push_back(c);
        // Splits a channel number into core and channel within the core: with two per core, 3 goes
        // to core (3 - 1) / 2 = 1 as channel 2 % 2 + 1 = 1.
        local[static_cast<std::size_t>((c - 1) / channelsPerCore)].push_back(
            static_cast<std::uint32_t>((c - 1) % channelsPerCore + 1));
      }
      // Besides reporting the missing wave, this keeps the loop in range, since p cannot reach
      // last inside it.
      if (p + 1 == last) refuseAt(ErrorMessages::format(ErrorMessageT::NoWaveformInFunction, builtinName), last);
      ++p;
    }
    auto const& wave = args[p];
    std::string const name = valueText(wave);
    if (wave.subType != VarSubType::arg && !name.empty()) {
      auto const loaded = secureLoadWaveform(name, p);
      // With numbered channels one wave feeds every channel listed before it, so it must have a
      // single channel itself.
      if (loaded->signal.channels > 1) {
        refuseAt(ErrorMessages::format(ErrorMessageT::WaveChannelCount, name, 1, loaded->signal.channels), p);
      }
    }
    for (std::size_t core = 0; core < local.size(); ++core) {
      if (local[core].empty()) continue;
      coreAssignments[core].push_back({wave, std::move(local[core]), p});
      ++count;
    }
    ++p;
  }
  return count;
}

// Takes a channel counted from 0 and stores it from 1 within its core. It returns false when the
// channel is too high and leaves the message to the caller, which knows the position.
bool PlayArgs::addChannelWave(std::int32_t channel, EvalResultValue const& wave, std::uint64_t position) {
  if (channel >= maxChannels) return false;
  coreAssignments[static_cast<std::size_t>(channel / channelsPerCore)].push_back(
      {wave, {static_cast<std::uint32_t>(channel % channelsPerCore + 1)}, position});
  return true;
}

// Looks up and loads a waveform, turning a missing name or a failed load into an error at the
// given argument. A name that is not unique only gives a warning, and only if a callback is set.
std::shared_ptr<WaveformFront> PlayArgs::secureLoadWaveform(std::string const& name, std::uint64_t argIndex) {
  auto wave = wavetable->getWaveformByName(name);
  if (!wave) refuseAt(ErrorMessages::format(ErrorMessageT::WaveformDoesNotExist, name), argIndex);
  if (wave->duplicateName && warningCallback) {
    warningCallback(
        ErrorMessages::format(ErrorMessageT::WaveNotUnique, name, wave->file ? wave->file->name : std::string()));
  }
  try {
    wavetable->loadWaveform(wave);
  } catch (WavetableException const& e) {
    refuseAt(e.what(), argIndex);
  }
  return wave;
}

// Returns the length of the longest assigned wave, or 0 if there is none. Fillers and waves
// without a name are skipped.
std::int32_t PlayArgs::getMaxSampleLength() const {
  std::int32_t longest = 0;
  for (auto const& core : coreAssignments) {
    for (auto const& assignment : core) {
      if (isConstArg(assignment.wave)) continue;
      std::string const name = valueText(assignment.wave);
      if (name.empty()) continue;
      auto const wave = wavetable->getWaveformByName(name);
      if (!wave) refuseAt(ErrorMessages::format(ErrorMessageT::WaveformNameNotFound, name), 0);
      // A wave with neither a file nor a generator function has no source for its samples, so its
      // length would mean nothing.
      if (!wave->file && wave->genFunc.empty()) refuseAt(errMsg[ErrorMessageT::UninitializedWaveform], 0);
      longest = std::max(longest, static_cast<std::int32_t>(wave->signal.length));
    }
  }
  return longest;
}

std::int32_t getPlayRate(EvalResultValue const& arg, std::string const& builtinName, bool aux) {
  if (!isConstArg(arg)) {
    throw CustomFunctionsException(
        ErrorMessages::format(ErrorMessageT::SampleRateNotConst, builtinName, str(arg.varType)));
  }
  std::int32_t const given = arg.value.toInt();
  // Auxiliary rates are lowered by 2, so 5 becomes 3. The 64-bit type keeps the smallest int from
  // overflowing in the subtraction, and the clamp on return brings it back into 32 bits.
  std::int64_t const rate = std::int64_t{given} - (aux ? 2 : 0);
  // The play word holds the exponent in four bits, which would keep only the
  // low bits of a larger one; any negative exponent plays at the default rate.
  if (rate > static_cast<std::int64_t>(PlayConfig::rateMask >> PlayConfig::rateShift)) {
    throw CustomFunctionsException(ErrorMessages::format(ErrorMessageT::ValueOutOfBitRange, given, 4));
  }
  return static_cast<std::int32_t>(std::max<std::int64_t>(rate, std::numeric_limits<std::int32_t>::min()));
}

// Expects pos just after the waves. One argument left is the rate, none gives the default, and
// more than one is an error at pos: with six arguments and pos at 4, argument 4 is reported.
std::int32_t parseOptionalRate(std::vector<EvalResultValue>::const_iterator begin,
                               std::vector<EvalResultValue>::const_iterator end,
                               std::vector<EvalResultValue>::const_iterator pos, std::string const& builtinName,
                               bool aux) {
  auto const left = end - pos;
  if (left == 1) return getPlayRate(*pos, builtinName, aux);
  if (left <= 0) return aux ? 5 : -1;
  throw CustomFunctionsValueException(ErrorMessages::format(ErrorMessageT::MixedChannelNumbering, builtinName),
                                      static_cast<std::uint64_t>(pos - begin));
}

}  // namespace tolva
