/*
 * Defines when two demodulator settings count as equal and starts the sweep configuration from the
 * declared parameter defaults.
 */
#include "modules/sweeper/sweeper_parameters.h"

#include "base/utils/numeric.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva::detail {

// Parameter::set reaches this through the map comparison, so rounding differences in a
// demodulator's values do not notify subscribers, while a changed order does.
bool operator==(DemodulatorProperties const& a, DemodulatorProperties const& b) {
  return almostEqual(a.timeConstant, b.timeConstant) && almostEqual(a.bandwidth, b.bandwidth) &&
         almostEqual(a.rate, b.rate) && a.order == b.order;
}

ConstSweeperParameters::ConstSweeperParameters(ClientSession& session)
    : averagingSamples(static_cast<uint64_t>(SweeperNodes::averagingSample.defaultValue)),
      averagingTime(SweeperNodes::averagingTime.defaultValue),
      averagingTc(SweeperNodes::averagingTc.defaultValue),
      deviceProps(session),
      unwrapPhase(SweeperNodes::phaseUnwrap.defaultValue != 0),
      scan(SweeperNodes::scan.defaultValue),
      bandwidthControl(SweeperNodes::bandwidthControl.defaultValue) {}

}  // namespace tolva::detail
