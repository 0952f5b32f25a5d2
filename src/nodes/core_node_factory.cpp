#include "nodes/core_node_factory.h"

#include <cstdint>
#include <string>

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"

namespace tolva {

namespace {

template <class T>
std::unique_ptr<QxNode> make(bool timestamped) {
  return std::make_unique<QxData<T>>(timestamped);
}

// The code is taken as a plain number: an event's value type comes from a
// peer and need not be one of the enumeration's values.
std::unique_ptr<QxNode> emptyNodeFor(std::uint32_t code, QXAPIVersion_enum level) {
  switch (code) {
    case QXVT_DOUBLE_DATA: return make<CoreDouble>(false);
    case QXVT_INTEGER_DATA: return make<CoreInteger>(false);
    case QXVT_DEMOD_SAMPLE: return make<CoreDemodSample>(true);
    case QXVT_SCOPE_WAVE_BASIC: return make<CoreScopeWave>(false);
    case QXVT_AUXIN_SAMPLE: return make<CoreAuxInSample>(true);
    case QXVT_DIO_SAMPLE: return make<CoreDioSample>(true);
    case QXVT_BYTE_ARRAY: return make<std::string>(false);
    case QXVT_PWA_WAVE: return make<CorePwaWave>(true);
    case QXVT_TREE_CHANGE: return make<CoreTreeChange>(false);
    case QXVT_DOUBLE_DATA_TS: return make<CoreDouble>(true);
    case QXVT_INTEGER_DATA_TS: return make<CoreInteger>(true);
    case QXVT_COMPLEX_DATA: return make<CoreComplex>(true);
    case QXVT_SCOPE_WAVE: return make<CoreScopeWave>(true);
    case QXVT_SCOPE_WAVE_EX: return make<CoreScopeWave>(true);
    case QXVT_BYTE_ARRAY_TS:
      // Sessions before level 6 read timestamped byte arrays as plain strings.
      return level >= QX_API_VERSION_6 ? make<CoreString>(true) : make<std::string>(true);
    case QXVT_CNT_SAMPLE: return make<CoreCounterSample>(true);
    case QXVT_TRIG_SAMPLE: return make<CoreTriggerSample>(true);
    case QXVT_TREE_CHANGE_DATA: return make<CoreTreeChange>(true);
    case QXVT_ASYNC_REPLY: return make<CoreAsyncReply>(true);
    case QXVT_VECTOR_DATA: return make<CoreVectorData>(true);
    case QXVT_IMPEDANCE_SAMPLE: return make<CoreImpedanceSample>(true);
    case QXVT_RHV_WAVEFORM_VECTOR_DATA: return make<RhvWaveformVectorData>(true);
    case QXVT_RHV_RESULT_LOGGER_VECTOR_DATA: return make<RhvResultLoggerVectorData>(true);
    case QXVT_RHV_SCOPE_VECTOR_DATA: return make<RhvScopeVectorData>(true);
    case QXVT_RHV_DEMODULATOR_VECTOR_DATA: return make<RhvDemodulatorVectorData>(true);
    case QXVT_ERROR: return make<CoreError>(true);
    default:
      // Module result waves (64 to 66) are built by their modules, never
      // from an event.
      BOOST_THROW_EXCEPTION(Exception("Unknown node type (" + std::to_string(static_cast<std::int32_t>(code)) +
                                      "). Consider to upgrade the Meridan API."));
  }
}

std::unique_ptr<QxNode> nodeWithOneChunk(std::uint32_t code, QXAPIVersion_enum level) {
  auto node = emptyNodeFor(code, level);
  node->resize(1);
  return node;
}

}  // namespace

std::unique_ptr<QxNode> makeEmptyNode(QXValueType_enum type, QXAPIVersion_enum level) {
  return emptyNodeFor(static_cast<std::uint32_t>(type), level);
}

std::unique_ptr<QxNode> CoreNodeFactory::makeNode(QXValueType_enum type, QXAPIVersion_enum level) {
  return nodeWithOneChunk(static_cast<std::uint32_t>(type), level);
}

std::unique_ptr<QxNode> CoreNodeFactory::makeNode(QXEvent const& event, QXAPIVersion_enum level) {
  return nodeWithOneChunk(event.valueType, level);
}

}  // namespace tolva
