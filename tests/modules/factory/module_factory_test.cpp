#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "base/errors/exception.h"
#include "support/failure_of.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"
#include "modules/framework/save_engine.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "session/core_module.h"

namespace tolva {
namespace {

using testing::generalFailureOf;

TEST(ModuleFactory, WritesKindsAsTheirValues) {
  std::ostringstream out;
  out << CoreModuleType::Sweeper << ' ' << CoreModuleType::QuantumAnalyzer << ' ' << static_cast<CoreModuleType>(-2);
  EXPECT_EQ(out.str(), "0 13 -2");
}

// Nothing is created for a value outside the table or for a kind whose module
// this build does not hold, and the session is never touched.
TEST(ModuleFactory, RefusesKindsItCannotMake) {
  ClientSession session("127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{});
  threading::ExceptionCarrier carrier{4};
  for (int type : {14, -1}) {
    EXPECT_EQ(
        generalFailureOf([&] { modules::makeModule(static_cast<CoreModuleType>(type), carrier, session, "", ""); }),
        "Unknown module type requested (" + std::to_string(type) + ").");
  }
}

// The save engine is made and started: it serves its parameters at once.
TEST(ModuleFactory, MakesAStartedSaveEngine) {
  ClientSession session("127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{});
  threading::ExceptionCarrier carrier{4};
  auto const folder = std::filesystem::temp_directory_path() / ("tolva_factory_" + std::to_string(::getpid()));
  {
    auto module = modules::makeModule(CoreModuleType::SaveEngine, carrier, session, folder.string(), "session_1");
    ASSERT_NE(dynamic_cast<SaveEngine*>(module.get()), nullptr);
    EXPECT_EQ(module->getInt("savedbytes"), 0);
    try {
      module->set("savedbytes", std::int64_t{1});
      ADD_FAILURE() << "a read-only parameter was set";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), "Path savedbytes is read-only.");
    }
    module->stop();
  }
  std::filesystem::remove_all(folder);
}

// The sweeper is made and started: before a device is named it lists its parameters.
TEST(ModuleFactory, MakesAStartedSweeper) {
  ClientSession session("127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{});
  threading::ExceptionCarrier carrier{4};
  auto module = modules::makeModule(CoreModuleType::Sweeper, carrier, session, "", "session_1");
  ASSERT_NE(dynamic_cast<Sweeper*>(module.get()), nullptr);
  EXPECT_EQ(module->name(), "sweep");
  EXPECT_EQ(module->listNodes("sweep/*", 1).size(), 37u);
  module->stop();
}

// The sessions reach the factory once it is installed; a factory a program
// installed afterwards is not replaced by a later installation call.
TEST(ModuleFactory, InstallsItselfOnce) {
  modules::installCoreModuleFactoryOnce();
  auto const first = installedModuleFactory();
  ASSERT_NE(dynamic_cast<modules::CoreModuleFactory*>(first.get()), nullptr);
  auto const replacement = std::make_shared<modules::CoreModuleFactory>();
  installModuleFactory(replacement);
  modules::installCoreModuleFactoryOnce();
  EXPECT_EQ(installedModuleFactory(), replacement);
  installModuleFactory(first);
}

}  // namespace
}  // namespace tolva
