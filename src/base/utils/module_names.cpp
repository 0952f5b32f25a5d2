/*
 * Translates between module types and the names that each client family uses. Every table is a
 * full array indexed by the numeric module type, built at compile time as the default names with
 * some entries replaced. Naming a type indexes the family's table, while resolving a name searches
 * one and returns the matching index as the type. The two directions choose their table
 * separately, so a new family has to be considered in both switches.
 */
#include "base/utils/module_names.h"

#include <array>
#include <string_view>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {
namespace {

// Has to grow with CoreModuleType, whose values run from 0 to 13; a type at or above this count is
// refused.
constexpr std::size_t moduleTypeCount = 14;
using NameTable = std::array<std::string_view, moduleTypeCount>;

// The order is the mapping: "trigger" stands at index 2 because Recorder is 2. Too few names would
// still compile and leave empty entries at the end.
constexpr NameTable defaultNames{
    "sweep",          "zoomFFT",          "trigger",       "pllAdvisor",     "pidAdvisor",
    "deviceSettings", "precompensationAdvisor", "saveEngine", "awgModule",   "impedanceModule",
    "multiDeviceSyncModule", "scopeModule", "dataAcquisitionModule", "quantumAnalyzerModule"};

// Replaces names in a copy, so types not listed keep their default. As the tables are constexpr, a
// type outside the array stops the build.
constexpr NameTable withChanges(std::initializer_list<std::pair<CoreModuleType, std::string_view>> changes) {
  NameTable table = defaultNames;
  for (auto const& [type, name] : changes) {
    table[static_cast<std::size_t>(type)] = name;
  }
  return table;
}

// The Python and MATLAB clients call the recorder "record".
constexpr NameTable scriptingNames = withChanges({{CoreModuleType::Recorder, "record"}});

// A replaced name is no longer found for this family: "spectrum" resolves to ZoomFft, whereas
// "zoomFFT" throws.
constexpr NameTable dotNetNames = withChanges({{CoreModuleType::Sweeper, "sweeper"},
                                               {CoreModuleType::ZoomFft, "spectrum"},
                                               {CoreModuleType::Recorder, "swTrigger"}});

// ZoomFft, Recorder, PllAdvisor and SaveEngine are not listed and keep their default names.
constexpr NameTable toolkitNames = withChanges({{CoreModuleType::Sweeper, "sweeper"},
                                                {CoreModuleType::PidAdvisor, "pid_advisor"},
                                                {CoreModuleType::DeviceSettings, "device_settings"},
                                                {CoreModuleType::PrecompensationAdvisor, "precompensation_advisor"},
                                                {CoreModuleType::Awg, "awg"},
                                                {CoreModuleType::Impedance, "impedance"},
                                                {CoreModuleType::MultiDeviceSync, "mds"},
                                                {CoreModuleType::Scope, "scope"},
                                                {CoreModuleType::DataAcquisition, "daq"},
                                                {CoreModuleType::QuantumAnalyzer, "qa"}});

// The table getModuleApiName() names types by.
NameTable const& tableOf(ApiType api) {
  switch (api) {
    case ApiType::Python:
    case ApiType::Matlab:
      return scriptingNames;
    case ApiType::DotNet:
      return dotNetNames;
    case ApiType::Toolkit:
      return toolkitNames;
    case ApiType::C:
    case ApiType::Telnet:
      break;
  }
  return defaultNames;  // also for a number that names no API
}

// The table getModuleType() reads names from.
NameTable const& lookupTableOf(ApiType api) {
  switch (api) {
    case ApiType::Python:
    case ApiType::Matlab:
    case ApiType::DotNet:
      // Sharing the naming table lets these families read back each name they are given.
      return tableOf(api);
    case ApiType::C:
    case ApiType::Telnet:
    case ApiType::Toolkit:
      break;
  }
  return defaultNames;  // also for a number that names no API
}

}  // namespace

std::string unknownModuleTypeMessage(CoreModuleType type) {
  return "Unknown module type requested (" + std::to_string(static_cast<std::int32_t>(type)) + ").";
}

std::string getModuleApiName(CoreModuleType type, ApiType api) {
  auto const value = static_cast<std::int32_t>(type);
  auto const& table = tableOf(api);
  // Checked before indexing, since a cast can put any 32-bit number into the type: both -1 and 14
  // throw, and the message shows the number.
  if (value < 0 || static_cast<std::size_t>(value) >= table.size()) {
    BOOST_THROW_EXCEPTION(Exception(unknownModuleTypeMessage(type)));
  }
  return std::string(table[static_cast<std::size_t>(value)]);
}

CoreModuleType getModuleType(std::string const& name, ApiType api) {
  auto const& table = lookupTableOf(api);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Names within a table are distinct, so the first match is the only one; "swTrigger" for
    // DotNet matches at index 2, which is Recorder.
    if (table[i] == name) {
      return static_cast<CoreModuleType>(i);
    }
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown module type requested (" + name + ")."));
}

}  // namespace tolva
