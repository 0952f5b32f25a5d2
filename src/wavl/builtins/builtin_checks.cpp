// Checks and emit helpers that several built-ins share.

#include <algorithm>
#include <limits>

#include "base/errors/assertion.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {

using namespace builtins;

// A null wave passes. A wave that is too short ends the call with an exception, so nothing after
// the check runs.
void CustomFunctions::checkWaveformMinLengthTrig(std::shared_ptr<WaveformFront> const& wave) const {
  if (!wave) return;
  auto const minimum = static_cast<std::int64_t>(deviceConstants.minDigTriggerWaveLength);
  if (static_cast<std::int64_t>(wave->signal.length) < minimum) refuse(ErrorMessageT::DigTriggerMinimumLength, minimum);
}

// Callers must go on with the returned length: a short one, zero and negative included, is raised
// to the minimum with a warning instead of being refused.
std::int32_t CustomFunctions::checkPlayMinLength(std::int32_t length) const {
  auto const minimum = static_cast<std::int32_t>(deviceConstants.minPlayLength);
  if (length >= minimum) return length;
  warn(ErrorMessages::format(ErrorMessageT::PlayLengthBelowMinimum, length, minimum));
  return minimum;
}

// Rounds up to the next multiple: with a granule of 16, length 20 gives 16 * (1 + 1) = 32. As
// above, the result replaces the caller's length.
std::int32_t CustomFunctions::checkPlayAlignment(std::int32_t length) const {
  auto const granule = static_cast<std::int32_t>(deviceConstants.playLengthGranule);
  // A granule of zero must be caught before the remainder is taken, since dividing by it is
  // undefined.
  if (granule <= 0 || length % granule == 0) return length;
  // Computed in 64 bits because rounding up can leave the 32-bit range: 2147483647 with granule 16
  // gives 2147483648, which the next step lowers to 2147483632.
  std::int64_t rounded = static_cast<std::int64_t>(granule) * (length / granule + 1);
  // The longest aligned length that a play can carry.
  if (rounded > std::numeric_limits<std::int32_t>::max()) rounded -= granule;
  warn(ErrorMessages::format(ErrorMessageT::PlayLengthUnaligned, length, granule, rounded));
  return static_cast<std::int32_t>(rounded);
}

// Only warns; the wave itself stays as it is. A wave below the minimum gets that one warning and
// is not tested for alignment as well.
void CustomFunctions::checkOffspecWaveLength(std::shared_ptr<WaveformFront> const& wave, std::int32_t minimum) const {
  if (!wave) return;
  auto const length = static_cast<std::int64_t>(wave->signal.length);
  if (length < minimum) {
    warn(ErrorMessages::format(ErrorMessageT::WaveformBelowMinimum, wave->name, length, std::to_string(minimum)));
    return;
  }
  auto const granule = static_cast<std::int64_t>(deviceConstants.playLengthGranule);
  if (granule > 0 && length % granule != 0) {
    // The length reported is the larger of the wave's own minimum and the rounded length: 40
    // samples with granule 16 round to 48, but a minimum of 64 makes it 64.
    std::int64_t const padded =
        std::max<std::int64_t>(wave->minLengthSamples, (length + granule - 1) / granule * granule);
    warn(ErrorMessages::format(ErrorMessageT::WaveformSizeUnaligned, wave->name, length, granule, padded));
  }
}

// More than a query: a name that is found is also recorded in `requiredOptions`, so call it only
// where the program really depends on the option.
bool CustomFunctions::optionAvailable(std::string const& name) {
  auto const& options = config.deviceOptions;
  if (std::find(options.begin(), options.end(), name) == options.end()) return false;
  requiredOptions.insert(name);
  return true;
}

// Each table entry holds the bits that the AWG at that index may not use. With the option and
// grouping 2, index 1 accepts 0x0F00 and refuses 0x0001. Grouping 4 does not look at the index; an
// unlisted grouping refuses every mask, zero included.
bool CustomFunctions::oscMaskCheckBrenik(std::uint32_t mask) {
  std::int32_t const grouping = config.channelGrouping;
  std::int32_t const index = config.awgIndex;
  if (optionAvailable("JV")) {
    if (mask > 0xFFFF) return false;
    if (grouping == 4) return true;
    if (grouping == 2) {
      static std::uint32_t const forbidden[] = {0xFF00, 0x00FF};
      return index >= 0 && index < 2 && (mask & forbidden[index]) == 0;
    }
    if (grouping == 1) {
      static std::uint32_t const forbidden[] = {0xFFF0, 0xFF0F, 0xF0FF, 0x0FFF};
      return index >= 0 && index < 4 && (mask & forbidden[index]) == 0;
    }
    return false;
  }
  if (mask > 15) return false;
  if (grouping == 4) return true;
  if (grouping == 2) {
    static std::uint32_t const forbidden[] = {0xC, 0x3};
    return index >= 0 && index < 2 && (mask & forbidden[index]) == 0;
  }
  if (grouping == 1) {
    static std::uint32_t const forbidden[] = {0xE, 0xD, 0xB, 0x7};
    return index >= 0 && index < 4 && (mask & forbidden[index]) == 0;
  }
  return false;
}

// Builds the largest mask that `oscMaskCheckBrenik` accepts for the same setup: with the option,
// grouping 1 and index 2 give 15 << 8 = 0xF00, the bits left free by 0xF0FF. Keep the two in step.
// An unlisted grouping gives 0.
std::int32_t CustomFunctions::oscMaskSetAllBrenik() {
  auto const index = static_cast<std::uint32_t>(config.awgIndex);
  bool const sixteen = optionAvailable("JV");
  std::uint32_t mask = 0;
  switch (config.channelGrouping) {
    case 1:
      // The remainder keeps the shift below the width of the word, as a shift by 32 or more is
      // undefined.
      mask = sixteen ? 15u << ((4 * index) % 32) : 1u << (index % 32);
      break;
    case 2:
      mask = sixteen ? 255u << ((8 * index) % 32) : 3u << ((2 * index) % 32);
      break;
    case 4:
      mask = sixteen ? 0xFFFFu : 15u;
      break;
    default:
      break;
  }
  return static_cast<std::int32_t>(mask);
}

// Accepts masks whose set bits all lie below the oscillator count: with 6 oscillators 0x3F passes
// and 0x40 does not.
bool CustomFunctions::oscMaskCheckCeldra(std::uint32_t mask) const {
  auto const count = static_cast<std::uint32_t>(deviceConstants.oscillatorsPerChannel) % 32;
  return (mask >> count) == 0;
}

std::uint32_t CustomFunctions::oscMaskSetAllCeldra() const {
  auto const count = static_cast<std::uint32_t>(deviceConstants.oscillatorsPerChannel) % 32;
  return ~(0xFFFFFFFFu << count);
}

// Hands the result back untouched on older generations or when the argument count is not two, so
// callers need no check of their own.
std::shared_ptr<EvalResults> CustomFunctions::setWaitCyclesReg(Arguments const& args,
                                                               std::shared_ptr<EvalResults> result,
                                                               std::shared_ptr<Resources> const&) {
  if (!newerGeneration() || args.size() != 2) return result;
  auto const& cycles = args[1];
  AsmRegister reg = cycles.reg;
  // A variable already sits in a register and is used directly. A constant needs a fresh one, and
  // its load has to precede the `suser` that reads it.
  if (!isVar(cycles)) {
    reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(cycles.value.toInt())));
  }
  result->addAssembler(asmCommands->suser(reg, AsmCommands::Address{111}));
  return result;
}

// Removes the string from the caller's list, so argument counts taken before and after this call
// can differ. A string in any other position is left alone.
std::optional<std::string> parseOptionalString(std::vector<EvalResultValue>& args) {
  if (args.empty() || args.back().varType != VarType::string) return std::nullopt;
  std::string text = args.back().value.toString();
  args.pop_back();
  return text;
}

// The switch has no default on purpose of completeness: a device type added to the enumeration
// needs a case here, or it runs into the unreachable marker.
bool CustomFunctions::newerGeneration() const {
  switch (config.deviceType) {
    case AwgDeviceTypeBrenik:
    case AwgDeviceTypeCeldraQa:
    case AwgDeviceTypeCeldraSg:
    case AwgDeviceTypeCeldraQcSg:
      return true;
    case AwgDeviceTypeNone:
    case AwgDeviceTypeAlvek:
    case AwgDeviceTypeDorvel:
      return false;
  }
  TOLVA_UNREACHABLE("the configuration holds one of the device types");
}

// Zero means that no kind has been chosen. The first call fixes the kind, repeating it changes
// nothing, and a different one is refused.
void CustomFunctions::setExternalTriggerKind(std::int32_t kind) {
  if (externalTriggerKind == kind) return;
  if (externalTriggerKind != 0) refuse(errMsg[ErrorMessageT::MixedDioAndXbusTriggers]);
  externalTriggerKind = kind;
}

// Keeps the instruction list and the node chain in the same order. An entry without a node still
// joins the list; a node goes behind the last one of the chain, or starts the chain when there is
// none.
void CustomFunctions::appendPlaceholder(EvalResults& result, AsmList::Asm const& entry) {
  result.addAssembler(entry);
  if (!entry.node) return;
  if (result.node) {
    Node::last(result.node)->next = entry.node;
  } else {
    result.node = entry.node;
  }
}

std::int32_t CustomFunctions::constant(std::shared_ptr<Resources> const& scope, std::string const& name) {
  // A missing scope is reported like an unknown name, which also keeps the null pointer from being
  // followed.
  if (!scope) refuse(ErrorMessages::format(ErrorMessageT::UnknownVariable, name));
  return scope->readConst(name, eOUT).value.toInt();
}

}  // namespace tolva
