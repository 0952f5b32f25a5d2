#pragma once

#include <functional>
#include <string>

#include "wavl/frontend/resources.h"

namespace tolva {

struct AWGCompilerConfig;
struct DeviceConstants;

// The outermost scope: the predeclared constants of the target. It notes
// whether the program reads the device sample rate, and warns about
// deprecated constants each time one is read.
class StaticResources : public Resources {
 public:
  using WarningCallback = std::function<void(std::string const&)>;

  explicit StaticResources(WarningCallback const& callback);

  Variable* getVariable(std::string const& name) override;

  // Declares the constants of the configured target. On a scope that already
  // holds one of the names it stops there with message 171.
  void init(AWGCompilerConfig const& config, DeviceConstants const& constants);

  bool deviceSampleRateUsed = false;
  WarningCallback warningCallback;
};

}  // namespace tolva
