#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// The kinds of measurement module a session can create. Values outside 0 to
// 13 reach the library only through casts and are refused where they arrive;
// the underlying type is signed so that a negative value reads as one.
enum class CoreModuleType : std::int32_t {
  Sweeper = 0,
  ZoomFft = 1,
  Recorder = 2,
  PllAdvisor = 3,
  PidAdvisor = 4,
  DeviceSettings = 5,
  PrecompensationAdvisor = 6,
  SaveEngine = 7,
  Awg = 8,
  Impedance = 9,
  MultiDeviceSync = 10,
  Scope = 11,
  DataAcquisition = 12,
  QuantumAnalyzer = 13,
};

// The client families that reach the library. Each spells module names its own
// way; the command log picks a family per script syntax.
enum class ApiType : std::uint32_t {
  C = 0,
  Python = 1,
  Matlab = 2,
  DotNet = 4,
  Telnet = 5,
  Toolkit = 6,
};

// The name under which the family `api` creates a module of `type`. Families
// without a table of their own (C, Telnet and any other number) use the default
// names. Throws tolva::Exception "Unknown module type requested (<n>)." for a
// type outside the table.
std::string getModuleApiName(CoreModuleType type, ApiType api);

// "Unknown module type requested (<type>).", the type as a signed decimal.
std::string unknownModuleTypeMessage(CoreModuleType type);

// The module type that `name` stands for (exact, case-sensitive). Only the
// Python, MATLAB and .NET families read their own table here; every other
// family, the toolkit's included, resolves against the default names, since
// the names written in toolkit scripts are read back by the default parser.
// Throws tolva::Exception "Unknown module type requested (<name>)." for a name
// that the table does not hold.
CoreModuleType getModuleType(std::string const& name, ApiType api);

}  // namespace tolva
