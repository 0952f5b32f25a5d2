#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "modules/triggers/trigger_base.h"

namespace tolva {

// The module a trigger is built for: the two differ in the value types they accept.
enum class TriggerOwner { dataAcquisition, recorder };

// The trigger of the source path for the value type of its events and the
// setting's type: the kind that fits, or a plain qxTrigger (which finds nothing)
// for combinations no kind covers. Throws tolva::Exception "Unknown event type."
// with the source `path` and the value type (unknownEventTypeMessage) for value
// types the owner cannot record (the recorder refuses 34 and 47).
std::shared_ptr<qxTrigger> makeTrigger(std::uint32_t valueType, TriggerSetting& setting, double timeBase,
                                       TriggerOwner owner, std::string_view path = {});

}  // namespace tolva
