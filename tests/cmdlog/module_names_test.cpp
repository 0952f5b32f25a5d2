#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors/exception.h"
#include "support/failure_of.h"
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
      {CoreModuleType::Recorder, ApiType::Telnet, "trigger"},
      {CoreModuleType::Recorder, ApiType::Toolkit, "trigger"},
      {CoreModuleType::SaveEngine, ApiType::Toolkit, "saveEngine"},
      {CoreModuleType::Sweeper, static_cast<ApiType>(3), "sweep"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(getModuleApiName(c.type, c.api), c.name)
        << static_cast<int>(c.type) << " for family " << static_cast<int>(c.api);
  }
}

// The families that read names back by their own table; the others (the
// toolkit's included) read the default names.
TEST(ModuleNames, NamesAndTypesMapBothWays) {
  for (auto api : {ApiType::C, ApiType::Python, ApiType::Matlab, ApiType::DotNet, ApiType::Telnet}) {
    for (std::int32_t t = 0; t < 14; ++t) {
      auto const type = static_cast<CoreModuleType>(t);
      EXPECT_EQ(getModuleType(getModuleApiName(type, api), api), type) << t;
    }
  }
  for (std::int32_t t = 0; t < 14; ++t) {
    auto const type = static_cast<CoreModuleType>(t);
    EXPECT_EQ(getModuleType(getModuleApiName(type, ApiType::C), ApiType::Toolkit), type) << t;
  }
}

using testing::generalFailureOf;

TEST(ModuleNames, UnknownTypesAndNamesThrow) {
  struct Case {
    std::function<void()> call;
    char const* message;
  };
  Case const cases[] = {
      {[] { getModuleApiName(static_cast<CoreModuleType>(14), ApiType::Python); },
       "Unknown module type requested (14)."},
      {[] { getModuleApiName(static_cast<CoreModuleType>(-3), ApiType::C); }, "Unknown module type requested (-3)."},
      {[] { getModuleType("trigger", ApiType::Python); }, "Unknown module type requested (trigger)."},
      {[] { getModuleType("record", ApiType::C); }, "Unknown module type requested (record)."},
      {[] { getModuleType("Sweep", ApiType::C); }, "Unknown module type requested (Sweep)."},
      {[] { getModuleType(" sweep", ApiType::C); }, "Unknown module type requested ( sweep)."},
      // The toolkit's own names are not read back.
      {[] { getModuleType("daq", ApiType::Toolkit); }, "Unknown module type requested (daq)."},
  };
  for (auto const& c : cases) EXPECT_EQ(generalFailureOf(c.call), c.message);
  EXPECT_EQ(getModuleType("record", ApiType::Python), CoreModuleType::Recorder);
  EXPECT_EQ(getModuleType("trigger", ApiType::C), CoreModuleType::Recorder);
  EXPECT_EQ(getModuleType("dataAcquisitionModule", ApiType::Toolkit), CoreModuleType::DataAcquisition);
  EXPECT_EQ(getModuleType("spectrum", ApiType::DotNet), CoreModuleType::ZoomFft);
}

}  // namespace
}  // namespace tolva
