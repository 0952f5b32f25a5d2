/*
 * Picks the trigger object for a source path from the value type of its events and the type in the
 * setting. makeTrigger asks makeKind, which settles the digital, hardware, change and count kinds
 * itself and leaves the edge, pulse and tracking forms of three sample types to makeLevelKind. A
 * null pointer on the way back means that the value type is accepted but no kind fits, and
 * makeTrigger turns it into a plain qxTrigger. A refused value type leaves as an exception
 * instead, so callers get a usable object or a throw, never null.
 */
#include "modules/triggers/trigger_factory.h"

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "nodes/event/event_access.h"
#include "modules/triggers/discrete_triggers.h"
#include "modules/triggers/level_triggers.h"

namespace tolva {

namespace {

// Takes the setting first but hands it on second, the order of the triggers' constructors. The
// setting goes through by reference, so the trigger sees later changes to it, though its kind
// stays the one chosen here.
template <class K>
std::shared_ptr<qxTrigger> make(TriggerSetting& setting, double timeBase) {
  return std::make_shared<K>(timeBase, setting);
}

// The kinds of a continuous sample type with a pulse and tracking form
// (demodulator, aux input and impedance samples); nullptr where the type has none.
template <class T>
std::shared_ptr<qxTrigger> makeLevelKind(TriggerType type, TriggerSetting& setting, double timeBase) {
  switch (type) {
    case TriggerType::edge:
      return make<qxAnalogTrigger<T>>(setting, timeBase);
    case TriggerType::pulse:
      return make<qxPulseTrigger<T>>(setting, timeBase);
    case TriggerType::trackingEdge:
      return make<qxTrackingEdgeTrigger<T>>(setting, timeBase);
    case TriggerType::trackingPulse:
      return make<qxTrackingPulseTrigger<T>>(setting, timeBase);
    default: return nullptr;
  }
}

// Two ways out must stay apart: `return nullptr` accepts the value type without a fitting kind,
// while `break` leads to the throw at the end.
std::shared_ptr<qxTrigger> makeKind(std::uint32_t valueType, std::string_view path, TriggerSetting& setting,
                                    double timeBase,
                                    TriggerOwner owner) {
  auto const type = static_cast<TriggerType>(setting.type);
  switch (valueType) {
    case QXVT_DOUBLE_DATA:
    // Both layouts share one kind, because TriggerRecords<double> tells them apart again by each
    // event's value type.
    case QXVT_DOUBLE_DATA_TS:
      if (type == TriggerType::edge) return make<qxAnalogTrigger<double>>(setting, timeBase);
      if (type == TriggerType::change) return make<qxChangeTrigger<double>>(setting, timeBase);
      return nullptr;
    case QXVT_INTEGER_DATA:
    case QXVT_INTEGER_DATA_TS:
      if (type == TriggerType::edge) return make<qxAnalogTrigger<std::int64_t>>(setting, timeBase);
      if (type == TriggerType::change) return make<qxChangeTrigger<std::int64_t>>(setting, timeBase);
      return nullptr;
    case QXVT_DEMOD_SAMPLE:
      if (type == TriggerType::digital) return make<qxDigitalTrigger<CoreDemodSample>>(setting, timeBase);
      if (type == TriggerType::hardware) return make<qxHWTrigger<CoreDemodSample>>(setting, timeBase);
      // Reached by the types not taken above: pulse, for example, gives a
      // qxPulseTrigger<CoreDemodSample>, and change gives nullptr.
      return makeLevelKind<CoreDemodSample>(type, setting, timeBase);
    case QXVT_SCOPE_WAVE_BASIC:
    case QXVT_SCOPE_WAVE:
    case QXVT_SCOPE_WAVE_EX:
      if (type == TriggerType::edge) return make<qxAnalogTrigger<CoreScopeWave>>(setting, timeBase);
      return nullptr;
    case QXVT_AUXIN_SAMPLE:
      return makeLevelKind<CoreAuxInSample>(type, setting, timeBase);
    case QXVT_DIO_SAMPLE:
      if (type == TriggerType::digital) return make<qxDigitalTrigger<CoreDioSample>>(setting, timeBase);
      return nullptr;
    case QXVT_PWA_WAVE:
      if (type == TriggerType::edge) return make<qxAnalogTrigger<CorePwaWave>>(setting, timeBase);
      return nullptr;
    case QXVT_CNT_SAMPLE:
      if (type == TriggerType::hardware) return make<qxHWTrigger<CoreCounterSample>>(setting, timeBase);
      if (type == TriggerType::eventCount) return make<qxEventCountTrigger<CoreCounterSample>>(setting, timeBase);
      return nullptr;
    case QXVT_TRIG_SAMPLE:
      // Tested before anything is built, so the recorder is refused whatever the setting's type.
      // For data acquisition the type is not consulted either.
      if (owner == TriggerOwner::recorder) break;
      return make<qxHWTrigger<CoreTriggerSample>>(setting, timeBase);
    case QXVT_IMPEDANCE_SAMPLE:
      if (type == TriggerType::digital) return make<qxDigitalTrigger<CoreImpedanceSample>>(setting, timeBase);
      if (type == TriggerType::hardware) return make<qxHWTrigger<CoreImpedanceSample>>(setting, timeBase);
      return makeLevelKind<CoreImpedanceSample>(type, setting, timeBase);
    case QXVT_COMPLEX_DATA:
      if (owner == TriggerOwner::recorder) break;
      // Data acquisition accepts complex values but ends up with the plain trigger.
      return nullptr;
    case QXVT_BYTE_ARRAY:
    case QXVT_TREE_CHANGE:
    case QXVT_BYTE_ARRAY_TS:
    case QXVT_TREE_CHANGE_DATA:
    case QXVT_ASYNC_REPLY:
    case QXVT_VECTOR_DATA:
      return nullptr;
    default:
      break;
  }
  BOOST_THROW_EXCEPTION(Exception(unknownEventTypeMessage(path, valueType)));
}

}  // namespace

std::shared_ptr<qxTrigger> makeTrigger(std::uint32_t valueType, TriggerSetting& setting, double timeBase,
                                       TriggerOwner owner, std::string_view path) {
  if (auto kind = makeKind(valueType, path, setting, timeBase, owner)) {
    return kind;
  }
  return std::make_shared<qxTrigger>(timeBase, setting);
}

}  // namespace tolva
