#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "base/utils/module_names.h"

namespace tolva {
namespace {

TEST(ModuleNames, EachFamilySpellsModulesItsOwnWay) {
  struct Case {
    CoreModuleType type;
    ApiType api;
    char const* name;
  };
  Case const cases[] = {
      {CoreModuleType::Sweeper, ApiType::C, "sweep"},
      {CoreModuleType::Recorder, ApiType::C, "trigger"},
      {CoreModuleType::QuantumAnalyzer, ApiType::Telnet, "quantumAnalyzerModule"},
      {CoreModuleType::Recorder, ApiType::Python, "record"},
      {CoreModuleType::Recorder, ApiType::Matlab, "record"},
      {CoreModuleType::ZoomFft, ApiType::Python, "zoomFFT"},
      {CoreModuleType::Sweeper, ApiType::DotNet, "sweeper"},
      {CoreModuleType::ZoomFft, ApiType::DotNet, "spectrum"},
      {CoreModuleType::Recorder, ApiType::DotNet, "swTrigger"},
      {CoreModuleType::Awg, ApiType::DotNet, "awgModule"},
      {CoreModuleType::Sweeper, ApiType::Toolkit, "sweeper"},
      {CoreModuleType::ZoomFft, ApiType::Toolkit, "zoomFFT"},
      {CoreModuleType::Recorder, ApiType::Toolkit, "trigger"},
      {CoreModuleType::PidAdvisor, ApiType::Toolkit, "pid_advisor"},
      {CoreModuleType::MultiDeviceSync, ApiType::Toolkit, "mds"},
      {CoreModuleType::DataAcquisition, ApiType::Toolkit, "daq"},
      {CoreModuleType::QuantumAnalyzer, ApiType::Toolkit, "qa"},
      {CoreModuleType::SaveEngine, static_cast<ApiType>(3), "saveEngine"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(getModuleApiName(c.type, c.api), c.name)
        << static_cast<int>(c.type) << " for family " << static_cast<int>(c.api);
  }
}

TEST(ModuleNames, NamesAndTypesMapBothWays) {
  for (auto api : {ApiType::C, ApiType::Python, ApiType::Matlab, ApiType::DotNet, ApiType::Telnet, ApiType::Toolkit}) {
    for (std::uint32_t t = 0; t < 14; ++t) {
      auto const type = static_cast<CoreModuleType>(t);
      EXPECT_EQ(getModuleType(getModuleApiName(type, api), api), type) << t;
    }
  }
}

TEST(ModuleNames, UnknownTypesAndNamesThrow) {
  try {
    getModuleApiName(static_cast<CoreModuleType>(14), ApiType::Python);
    FAIL() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unknown module type requested (14).");
  }
  EXPECT_THROW(getModuleType("Sweep", ApiType::C), Exception);  // case matters
  EXPECT_THROW(getModuleType("record", ApiType::C), Exception);  // Python's spelling only
  EXPECT_EQ(getModuleType("record", ApiType::Python), CoreModuleType::Recorder);
}

}  // namespace
}  // namespace tolva
