// Writes to device setting nodes, and the list of nodes a program touches.

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/throw_exception.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/numeric.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

namespace {

// A decimal number of a path, or -1 when it does not fit 32 bits (and so
// names no core, AWG or sine generator of this compilation).
std::int64_t pathNumber(std::string const& digits) {
  std::int64_t value = 0;
  auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too long even for 64 bits show up in ec, while a number such as 3000000000 parses well
  // and fails only the last test; both give -1.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  return value;
}

// v as a signed 64-bit integer, truncated; outside that range the conversion
// fails as Value's own conversions do.
std::int64_t toInt64(double v) {
  // NaN needs its own test, because both range comparisons below are false for it and the cast
  // would then be undefined.
  if (std::isnan(v)) boost::throw_exception(boost::numeric::bad_numeric_cast());
  // The bounds are uneven because 2^63 - 1 has no exact double. 2^63 itself is the first value too
  // large, hence >=, while -2^63 is exact and still fits, hence the strict < below.
  if (v >= 9223372036854775808.0) boost::throw_exception(boost::numeric::positive_overflow());
  if (v < -9223372036854775808.0) boost::throw_exception(boost::numeric::negative_overflow());
  return static_cast<std::int64_t>(v);
}

// The halves pass through uint32_t so that the bit pattern survives in the signed immediate. For
// 0x00000001FFFFFFFF, low gives -1 and high gives 1.
std::int32_t low(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }
std::int32_t high(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32)); }

}  // namespace

// Fills nodeMap on first use and keeps it afterwards. With no device type set it stays empty, and
// lookupNode then refuses every path.
void CustomFunctions::initNodeMap() {
  if (nodeMap || config.deviceType == AwgDeviceTypeNone) return;
  nodeMap = getNodeMap(config.deviceType);
}

// Finds the map entry of a path that has already lost its device prefix. An unknown path is
// refused against argument 0, where the node-writing builtins take their path; refuseAt must
// throw, as nothing is returned after it.
NodeMapItem CustomFunctions::lookupNode(std::string const& path) {
  initNodeMap();
  if (nodeMap) {
    if (auto item = nodeMap->retrieve(path)) return std::move(*item);
  }
  refuseAt(ErrorMessages::format(ErrorMessageT::NodeDoesNotExist, path), 0);
}

// Records one use of a node. Modes add up in a set, so a node written both by a builtin and
// through recordCustomNode keeps both. The index given to a new node is its position in
// nodeAccessList, so entries must not be removed or reordered: the third distinct node gets 2, and
// using it again leaves that 2 in place.
void CustomFunctions::addNodeAccess(NodeMapItem const& item, AccessMode mode) {
  nodeToModeMap[item].insert(mode);
  // The size is read before the push below, which makes it the position the new item will take.
  // For a known item emplace changes nothing and added is false.
  auto const [position, added] = nodeIndexMap.emplace(item, static_cast<std::uint32_t>(nodeAccessList.size()));
  if (added) nodeAccessList.push_back(item);
}

// Gives the address that a soft write sends: the node's own one if its data carries it, otherwise
// its index in nodeAccessList. In the second case the node must have gone through addNodeAccess
// first, or at() throws.
std::uint32_t CustomFunctions::getNodeAddress(NodeMapItem const& item) const {
  if (auto const* direct = dynamic_cast<DirectAddrNodeMapData const*>(item.data.get())) return direct->address;
  return nodeIndexMap.at(item);
}

// Like the index lookup, this throws for a node that addNodeAccess has not seen.
std::set<AccessMode> const& CustomFunctions::getAccessModes(NodeMapItem const& item) const {
  return nodeToModeMap.at(item);
}

// Lists a node that a builtin affects through its own registers and not through writeToNode, so no
// instruction is added here. The listing is optional: a failed lookup leaves the builtin's result
// as it is.
void CustomFunctions::recordCustomNode(std::string const& path) {
  try {
    addNodeAccess(lookupNode(path), AccessMode::custom);
  } catch (std::exception const&) {
    // A device without this node: nothing to list.
  }
}

// A sample rate constant in the global scope takes precedence over the device's default. Frequency
// words are computed from this clock, so it must be the rate that the program will run at.
double CustomFunctions::getSampleClock() const {
  if (globalScope && globalScope->variableExists(constDeviceSampleRate)) {
    return globalScope->readConst(constDeviceSampleRate, eOUT).value.toDouble();
  }
  return deviceConstants.sampleRate;
}

// Appends what the device type needs to synchronise: an instruction on Brenik, a placeholder on
// Alvek, and nothing on other types. The result passed in is changed in place and also returned.
std::shared_ptr<EvalResults> CustomFunctions::addSyncCommand(std::shared_ptr<EvalResults> result,
                                                             std::shared_ptr<Resources> const&) {
  if (config.deviceType == AwgDeviceTypeBrenik) {
    result->addAssembler(asmCommands->asmSyncBrenik());
  } else if (config.deviceType == AwgDeviceTypeAlvek) {
    appendPlaceholder(*result, asmCommands->asmSyncPlaceholderAlvek());
  }
  return result;
}

// Adds a wait by loading the count into a fresh register and storing it at user address 105. The
// count is used as given, so callers with a configurable delay test for a positive value first.
std::shared_ptr<EvalResults> CustomFunctions::addWaitCycles(std::int32_t cycles, std::shared_ptr<EvalResults> result,
                                                            std::shared_ptr<Resources> const&) {
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(cycles)));
  result->addAssembler(asmCommands->suser(reg, Address{105}));
  return result;
}

// Sends a 64-bit word as two 32-bit stores, low half first. One register serves both halves, which
// works only because the first store is emitted before the register is loaded again.
std::shared_ptr<EvalResults> CustomFunctions::writeLS64bit(std::uint64_t value, std::int32_t lowAddress,
                                                           std::int32_t highAddress,
                                                           std::shared_ptr<EvalResults> result,
                                                           std::shared_ptr<Resources> const&) {
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(low(value))));
  result->addAssembler(asmCommands->suser(reg, Address{static_cast<unsigned>(lowAddress)}));
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(high(value))));
  result->addAssembler(asmCommands->suser(reg, Address{static_cast<unsigned>(highAddress)}));
  return result;
}

// Emits the instructions that write one value to one node. The path is first reduced to a key,
// checked against the node map and against what this sequencer may drive. A node with a fast
// address is then written directly; another goes through a request in user addresses 16 to 20,
// closed by a trap. Constants are converted to their final bits here, at compile time, while a var
// can only be passed on as its register.
std::shared_ptr<EvalResults> CustomFunctions::writeToNode(EvalResultValue path, EvalResultValue value,
                                                          EvalResultValue extra,
                                                          std::shared_ptr<Resources> const& scope) {
  // Matches a path that starts with a device number: "/1/sines/0/phaseshift" yields 1 and
  // "sines/0/phaseshift". The static references mean that each pattern is compiled once, on the
  // first call.
  static std::regex const& absDevRegex = neverDestroyed<std::regex>("/([0-9]+)/([\\w/]+[\\w])");
  static std::regex const& awgNodeRegex = neverDestroyed<std::regex>("awgs/([0-9]+)/.*", std::regex::icase);
  static std::regex const& sineNodeRegex = neverDestroyed<std::regex>("sines/([0-9]+)/.*", std::regex::icase);
  static std::regex const& oscselNodeRegex = neverDestroyed<std::regex>("sines/[0-9]+/oscselect", std::regex::icase);

  auto result = emptyResult();
  if (isUnbound(path)) return result;
  std::string const written = path.value.toString();
  std::string key = written;
  std::smatch match;
  if (std::regex_match(written, match, absDevRegex)) {
    // A path for another device of the group is skipped without an error, so one program text can
    // serve several devices. With groupDeviceIndex 0, "/1/..." gives an empty result and lists no
    // node.
    if (pathNumber(match[1].str()) != config.groupDeviceIndex) return result;
    key = match[2].str();
  }
  NodeMapItem const item = lookupNode(key);

  std::int32_t const grouping = config.channelGrouping;
  // Used only as the sequencer number in the two messages below. With grouping 2, awgIndex 1 and
  // groupDeviceIndex 1 it is 1 + 1 * 2 = 3.
  auto const sequencer = static_cast<std::int64_t>(config.groupDeviceIndex) +
                         static_cast<std::int64_t>(config.awgIndex) * grouping;
  if (std::regex_match(key, match, awgNodeRegex)) {
    std::int64_t n = pathNumber(match[1].str());
    // With grouped channels several AWG numbers belong to one awgIndex: for grouping 2, awgs/2 and
    // awgs/3 both give 1. The test for n >= 0 matters because -1 / 2 truncates to 0, which would
    // let an oversized number pass as AWG 0.
    if (n >= 0 && (grouping == 2 || grouping == 4)) n /= grouping;
    if (n != config.awgIndex) refuseAt(ErrorMessages::format(ErrorMessageT::SequencerCannotDrive, sequencer, key), 0);
  }
  if (std::regex_match(key, match, sineNodeRegex)) {
    std::int64_t n = pathNumber(match[1].str());
    if (n >= 0) {
      // There are two sine generators to each AWG number, so the divisor is twice the grouping: 4
      // for grouping 2, and 2 then 4 for grouping 4. There, sines/9 becomes 4 and then 1, and is
      // accepted only when awgIndex is 1.
      n /= grouping == 2 ? 4 : 2;
      if (grouping == 4) n /= 4;
    }
    if (n != config.awgIndex) refuseAt(ErrorMessages::format(ErrorMessageT::SequencerCannotDrive, sequencer, key), 0);
  }
  if (std::regex_match(key, oscselNodeRegex) && !optionAvailable("JV")) {
    refuseAt(ErrorMessages::format(ErrorMessageT::NodeNeedsOption, key), 0);
  }
  bool const direct = item.fastAddr.has_value();
  // Must come before getNodeAddress below, which for some nodes reads the index assigned here.
  addNodeAccess(item, direct ? AccessMode::direct : AccessMode::soft);

  // A fraction lost in conversion only gives a warning; the converted integer is still written.
  auto const integerCheck = [&](EvalResultValue const& v) {
    if (!floatEqual(v.value.toDouble(), static_cast<double>(v.value.toInt()))) {
      warn(ErrorMessages::format(ErrorMessageT::NodePrecisionLost, written, "integer"));
    }
    return v.value.toInt();
  };
  // The same check for 64 bits: 2.5 warns and becomes 2. A value outside the signed range, or NaN,
  // throws in toInt64 before any comparison.
  auto const longCheck = [&](EvalResultValue const& v) {
    double const d = v.value.toDouble();
    std::int64_t const n = toInt64(d);
    if (!floatEqual(d, static_cast<double>(n)))
      warn(ErrorMessages::format(ErrorMessageT::NodePrecisionLost, written, "long"));
    return static_cast<std::uint64_t>(n);
  };
  // Gives the single-precision bit pattern, not the rounded number: 1.0 becomes 0x3F800000. Digits
  // beyond float precision are lost without a warning.
  auto const floatBits = [](EvalResultValue const& v) {
    return static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v.value.toDouble())));
  };

  // One scratch register carries every constant of this write, so each load has to be followed by
  // its store before the next load.
  AsmRegister const reg = newRegister();
  AsmList out;
  auto const load = [&](std::int32_t word) { out.append(asmCommands->addi(reg, r0, Immediate(word))); };
  auto const store = [&](AsmRegister from, unsigned address) { out.append(asmCommands->suser(from, Address{address})); };
  auto const loadStore = [&](std::int32_t word, unsigned address) {
    load(word);
    store(reg, address);
  };
  bool const var = isVar(value);
  auto const kind = item.valueType;

  // On the direct path the data goes out first, to 23 and for wide kinds also to 25. The node's
  // fast address follows, at 22 for one word and at 24 for two, so wide must be set in every case
  // that fills 25.
  if (direct) {
    bool wide = false;
    switch (kind) {
      case NodeValueType::Integer:
        if (var) {
          store(value.reg, 23);
        } else {
          loadStore(integerCheck(value), 23);
        }
        break;
      case NodeValueType::Long:
        wide = true;
        if (var) {
          store(value.reg, 23);
          // A var fills only the low word. The high word comes from r0, so the value is extended
          // with zeros.
          store(r0, 25);
        } else {
          std::uint64_t const word = longCheck(value);
          loadStore(low(word), 23);
          loadStore(high(word), 25);
        }
        break;
      case NodeValueType::Float:
        // The direct path has no conversion step for a run-time value, and a var's register does
        // not hold float bits. Float and Double therefore need a constant here, whereas the soft
        // path has separate codes for a var.
        if (var) refuse(ErrorMessageT::NodeNeedsSetDouble, written);
        loadStore(floatBits(value), 23);
        break;
      case NodeValueType::Double: {
        wide = true;
        if (var) refuse(ErrorMessageT::NodeNeedsSetDouble, written);
        auto const word = std::bit_cast<std::uint64_t>(value.value.toDouble());
        loadStore(low(word), 23);
        loadStore(high(word), 25);
        break;
      }
      case NodeValueType::Frequency: {
        wide = true;
        if (var) refuse(ErrorMessageT::FrequencyNodeNotConst, written);
        // The frequency is scaled by the sample clock at compile time, which is why a var is
        // refused just above.
        auto const word =
            static_cast<std::uint64_t>(NodeMap::toFrequency(value.value.toDouble(), getSampleClock()));
        loadStore(low(word), 23);
        loadStore(high(word), 25);
        break;
      }
      case NodeValueType::Phase:
        if (var) refuse(ErrorMessageT::PhaseNodeNotConst, written);
        loadStore(static_cast<std::int32_t>(NodeMap::toPhase(static_cast<float>(value.value.toDouble()))), 23);
        break;
    }
    loadStore(static_cast<std::int32_t>(item.fastAddress()), wide ? 24 : 22);
    result->asmList.append(out);
    return result;
  }

  std::uint32_t const address = getNodeAddress(item);
  // Address 16 receives a code for how the value is encoded; 17 then takes the node address, and
  // 18 and 19 the value.
  auto const code = [&](std::int32_t c) { loadStore(c, 16); };
  bool withExtra = true;
  switch (kind) {
    case NodeValueType::Integer:
      code(1);
      loadStore(static_cast<std::int32_t>(address), 17);
      if (var) {
        store(value.reg, 18);
      } else {
        loadStore(integerCheck(value), 18);
      }
      break;
    case NodeValueType::Long:
      code(2);
      loadStore(static_cast<std::int32_t>(address), 17);
      if (var) {
        store(value.reg, 18);
        store(r0, 19);
      } else {
        std::uint64_t const word = longCheck(value);
        loadStore(low(word), 18);
        loadStore(high(word), 19);
      }
      break;
    case NodeValueType::Float:
      // A var gets a different code from a constant because 18 then holds the plain register and
      // not float bits. Double does the same with 13 and 4, and with a var it leaves 19 unwritten.
      code(var ? 12 : 3);
      loadStore(static_cast<std::int32_t>(address), 17);
      if (var) {
        store(value.reg, 18);
      } else {
        loadStore(floatBits(value), 18);
      }
      break;
    case NodeValueType::Double:
      code(var ? 13 : 4);
      loadStore(static_cast<std::int32_t>(address), 17);
      if (var) {
        store(value.reg, 18);
      } else {
        auto const word = std::bit_cast<std::uint64_t>(value.value.toDouble());
        loadStore(low(word), 18);
        loadStore(high(word), 19);
      }
      break;
    case NodeValueType::Frequency: {
      if (var) refuse(ErrorMessageT::FrequencyNodeNotConst, written);
      withExtra = false;
      code(2);
      loadStore(static_cast<std::int32_t>(address), 17);
      auto const word = static_cast<std::uint64_t>(NodeMap::toFrequency(value.value.toDouble(), getSampleClock()));
      loadStore(low(word), 18);
      loadStore(high(word), 19);
      break;
    }
    case NodeValueType::Phase:
      if (var) refuse(ErrorMessageT::PhaseNodeNotConst, written);
      withExtra = false;
      code(3);
      loadStore(static_cast<std::int32_t>(address), 17);
      loadStore(static_cast<std::int32_t>(NodeMap::toPhase(static_cast<float>(value.value.toDouble()))), 18);
      break;
  }
  if (withExtra) {
    // Called only for its warning about a fractional extra; the returned integer is dropped and
    // the float bits are what is stored.
    integerCheck(extra);
    loadStore(floatBits(extra), 20);
  }
  if (config.deviceType == AwgDeviceTypeBrenik) {
    AsmRegister const readBack = newRegister();
    out.append(asmCommands->luser(readBack, Address{0}));
    out.append(asmCommands->suser(readBack, Address{0}));
  }
  // The trap comes after all stores of the request, so the user addresses are complete when it is
  // reached.
  out.append(asmCommands->trap());
  result->asmList.append(out);
  // Only soft writes with grouped channels are followed by a sync; the direct path has returned by
  // now.
  if (grouping >= 2) addSyncCommand(result, scope);
  return result;
}

// Checks the arguments and leaves the encoding to writeToNode, which goes by the node's type and
// not by the builtin's name. The extra value is fixed at 1.0.
std::shared_ptr<EvalResults> CustomFunctions::setInt(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("setInt", 7);
  if (args.size() != 2) refuse(errMsg[ErrorMessageT::SetIntArgumentCount]);
  if (args[0].varType != VarType::string) refuse(ErrorMessageT::SetIntPathType, str(args[0].varType));
  if (!isVar(args[1]) && !isConstArg(args[1])) refuse(ErrorMessageT::SetIntValueType, str(args[1].varType));
  refuseNonFinite(args[1], "setInt", 1);
  EvalResultValue const extra{VarType::const_, VarSubType::none, Value(1.0), AsmRegister(-1)};
  return writeToNode(args[0], args[1], extra, scope);
}

std::shared_ptr<EvalResults> CustomFunctions::setDouble(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("setDouble", 7);
  if (args.size() != 2 && args.size() != 3) refuse(errMsg[ErrorMessageT::SetDoubleArgumentCount]);
  // The count check above has to come first, since this reads args[2]. Without a third argument
  // the extra value is the 1.0 that setInt uses.
  EvalResultValue const extra =
      args.size() == 3 ? args[2] : EvalResultValue{VarType::const_, VarSubType::none, Value(1.0), AsmRegister(-1)};
  if (args[0].varType != VarType::string) refuse(ErrorMessageT::SetDoublePathType, str(args[0].varType));
  if (!isVar(args[1]) && !isConstArg(args[1])) refuse(ErrorMessageT::SetDoubleValueType, str(args[1].varType));
  // A var is refused as the third argument because writeToNode turns it into float bits at compile
  // time.
  if (!isConstArg(extra)) refuse(ErrorMessageT::SetDoubleThirdType, str(extra.varType));
  refuseNonFinite(args[1], "setDouble", 1);
  return writeToNode(args[0], args[1], extra, scope);
}

}  // namespace tolva
