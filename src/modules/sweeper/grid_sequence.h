#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modules/sweeper/relative_path.h"

namespace tolva {

// A value to write: an integer (alternative 0) or a double (alternative 1).
using NodeValue = std::variant<int64_t, double>;
// One node write of a grid point.
using NodeSetting = std::pair<RelativePath, NodeValue>;
// The writes of one grid point, in the order they are made.
using NodeSettings = std::vector<NodeSetting>;
// The writes of every grid point, in the order the sweep visits them.
using GridSequence = std::vector<NodeSettings>;

// One frequency band of the RHV lock-in, in Hz. The synthesizer runs at the centre frequency and the digital
// oscillator adds the offset; the baseband band has centre 0.
struct RhvliBand {
  double minFrequency;
  double maxFrequency;
  double centerFrequency;
};

// A grid frequency split into the centre of its band and the offset from it.
struct AbsoluteAndRelative {
  double absolute;
  double relative;
};

namespace detail {

// The writes of every grid point. A grid node "multiband/sigins/S/oscs/O" reaches each frequency through the
// bands: RF path modes when the path kind changes, the synthesizer centre when the band changes, the
// oscillator offset always. Any other grid node gets one double write of the grid value per point.
GridSequence makeSweeperGridSequence(std::vector<double> const& grid, std::string const& gridNode,
                                     std::vector<RhvliBand> const& bands);
// One split per grid value: the band is the first whose upper edge is not below the value. A value above the
// last band's upper edge, or NaN, lies in no band and throws QXAPIException naming it.
std::vector<AbsoluteAndRelative> splitToAbsoluteAndRelative(std::vector<double> const& grid,
                                                            std::vector<RhvliBand> const& bands);
GridSequence makeMultibandGridSequence(std::vector<AbsoluteAndRelative> const& points, std::string const& gridNode);
// The 75 bands from 0 to 8.5 GHz, sorted by upper edge; built once per process.
std::vector<RhvliBand> const& getRhvliBands();

}  // namespace detail
}  // namespace tolva
