/*
 * Wraps the lookup of the base scope so that reading certain constants leaves a trace, as a flag
 * or as a warning.
 */
#include "wavl/compiler/static_resources.h"

#include "wavl/common/error_messages.h"

namespace tolva {

StaticResources::StaticResources(WarningCallback const& callback)
    : Resources("static", std::weak_ptr<Resources>()), warningCallback(callback) {}

Resources::Variable* StaticResources::getVariable(std::string const& varName) {
  // The flag is set before the lookup, so a request counts even if the name turns out to be
  // undeclared.
  if (varName == constDeviceSampleRate) {
    deviceSampleRateUsed = true;
  }
  Variable* found = Resources::getVariable(varName);
  if (found != nullptr && warningCallback &&
      (varName == constAwgMonitorTrigger || varName == constAwgIntegrationTrigger ||
       varName == constAwgIntegrationArm)) {
    warningCallback(ErrorMessages::format(ErrorMessageT::DeprecatedConstant, varName, "'startQA' function"));
  }
  return found;
}

}  // namespace tolva
