#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wavl/frontend/eval_result_value.h"

namespace tolva {

class WavetableFront;
struct AWGCompilerConfig;
struct WaveformFront;

// The waveform part of a play call: waveforms, optionally led by output
// channel numbers, assigned to the channels of each core of the channel
// group. Either implicit (`w1, w2`: waveforms in channel order, a waveform of
// n channels taking n channels) or explicit (`1, w1, 2, 3, w2`: groups of
// channel numbers, each followed by one single-channel waveform).
//
// One object serves one call: construct, parse, then read. Argument positions
// in messages count in the caller's whole list.
class PlayArgs {
 public:
  struct WaveAssignment {
    EvalResultValue wave;
    // 1-based channels within the core.
    std::vector<std::uint32_t> channels;
    // Position of the waveform's argument in the call.
    std::uint64_t position = 0;
  };
  using Arguments = std::vector<EvalResultValue>;
  using WarningCallback = std::function<void(std::string const&)>;

  PlayArgs(AWGCompilerConfig const& config, std::shared_ptr<WavetableFront> wavetable,
           WarningCallback warningCallback, std::string builtinName, bool aux);

  // Parses `args` from position `first` on; returns the position just behind
  // the waveform part.
  std::size_t parse(Arguments const& args, std::size_t first = 0);
  // The loaded waveform of that name.
  std::shared_ptr<WaveformFront> secureLoadWaveform(std::string const& name, std::uint64_t argIndex);
  // Samples per channel of the longest waveform named; 0 without any.
  std::int32_t getMaxSampleLength() const;

  // A filler stands for the further channels of a multi-channel waveform.
  static bool isFiller(EvalResultValue const& value);

  std::int16_t channelsPerCore;
  std::int16_t maxChannels;
  std::vector<std::vector<WaveAssignment>> coreAssignments;
  bool hasArgParameter = false;

 private:
  std::int32_t parseImplicitChannels(Arguments const& args, std::size_t first, std::size_t last);
  std::int32_t parseExplicitChannels(Arguments const& args, std::size_t first, std::size_t last);
  bool addChannelWave(std::int32_t channel, EvalResultValue const& wave, std::uint64_t position);

  std::shared_ptr<WavetableFront> wavetable;
  WarningCallback warningCallback;
  std::string builtinName;
};

// The text of an argument's value; empty for none.
std::string valueText(EvalResultValue const& value);
bool isConstArg(EvalResultValue const& value);

// A rate argument: the exponent of the sample-rate halving (2 lower on the
// auxiliary outputs).
std::int32_t getPlayRate(EvalResultValue const& arg, std::string const& builtinName, bool aux);
// The optional rate behind the waveforms, from `pos` to the end: -1 (5 for
// auxiliary plays) without one.
std::int32_t parseOptionalRate(std::vector<EvalResultValue>::const_iterator begin,
                               std::vector<EvalResultValue>::const_iterator end,
                               std::vector<EvalResultValue>::const_iterator pos, std::string const& builtinName,
                               bool aux);

}  // namespace tolva
