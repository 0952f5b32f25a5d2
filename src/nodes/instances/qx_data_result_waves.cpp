// Module result waves (sweeper, spectrum, advisor): written by the modules that
// produce them, never by polled events; copied whole, never blended on a grid.

#include "nodes/instances/record_grid.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {
namespace detail {

template <class Wave>
struct ResultWaveTraits {
  static double toDouble(Wave const&) { return kNaN; }
  // Results never arrive in events: nothing is checked, nothing changes.
  static void appendData(QxData<Wave>&, QXEvent const&) {}
};

template <>
struct SampleTraits<CoreSweeperWave> : ResultWaveTraits<CoreSweeperWave> {};
template <>
struct SampleTraits<CoreSpectrumWave> : ResultWaveTraits<CoreSpectrumWave> {};
template <>
struct SampleTraits<CoreAdvisorWave> : ResultWaveTraits<CoreAdvisorWave> {};

template <>
struct GridTraits<CoreSweeperWave> : PreviousRecordGrid<CoreSweeperWave> {};
template <>
struct GridTraits<CoreSpectrumWave> : PreviousRecordGrid<CoreSpectrumWave> {};

// The earlier advisor wave comes through the wave's own interpolation step,
// which copies it.
template <>
struct GridTraits<CoreAdvisorWave> : PreviousRecordGrid<CoreAdvisorWave> {
  static CoreAdvisorWave pick(CoreAdvisorWave const& P, CoreAdvisorWave const& N, TickType V, TickType,
                              bool linear) {
    return interpolateGrid<CoreAdvisorWave>(P, N, V, linear);
  }
};

}  // namespace detail

template class QxData<CoreSweeperWave>;
template class QxData<CoreSpectrumWave>;
template class QxData<CoreAdvisorWave>;

}  // namespace tolva
