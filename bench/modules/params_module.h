#pragma once

// A module that only holds double parameters, for the benchmarks of the module interface itself.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/framework/basic_core_module.h"
#include "session/client_session.h"

namespace tolva::bench {

// `count` parameters "p000", "p001", ... of the values 0, 0.5, 1, ...; the module's thread is never started.
class ParamsModule : public BasicCoreModule {
 public:
  ParamsModule(threading::ExceptionCarrier& carrier, ClientSession& session, int count)
      : BasicCoreModule("bench", carrier, session, "/tmp", "") {
    auto factory = paramFactory();
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<ModuleParamDouble> param;
      factory.makeParam<ModuleParamDouble>(param, paramName(i), ParamLimits<double>{}, 0.5 * i);
      held.push_back(param);
    }
  }
  double doProgress() const override { return 0.0; }

  static std::string paramName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", i);
    return name;
  }

  std::vector<std::shared_ptr<ModuleParamDouble>> held;
};

// The module with what it needs: a carrier and a session that never connects.
struct ParamsSetup {
  explicit ParamsSetup(int count) : module(std::make_shared<ParamsModule>(carrier, session, count)) {}

  threading::ExceptionCarrier carrier{4};
  ClientSession session{"127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{}};
  std::shared_ptr<ParamsModule> module;
};

}  // namespace tolva::bench
