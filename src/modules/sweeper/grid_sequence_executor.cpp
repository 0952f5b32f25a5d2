/*
 * Walks the prepared grid sequence and applies each point's writes through the session.
 * Construction applies point 0, and each next() moves one point on until finished() holds. The
 * position is kept in the SweeperParameters passed in, not here, so a change of the index made
 * elsewhere moves this walk too.
 */
#include "modules/sweeper/grid_sequence_executor.h"

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_utils.h"
#include "session/client_session.h"

namespace tolva::detail {

SweeperGridSequenceExecutor::SweeperGridSequenceExecutor(ClientSession& session,
                                                         ConstSweeperParameters const& constParameters,
                                                         SweeperParameters& parameters)
    : session(session), constParameters(constParameters), parameters(parameters) {
  if (constParameters.gridSequence.empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException("The sweep has no grid points."));
  }
  setNodes(constParameters.gridSequence.front());
  parameters.setGridPointIndex(0);
}

// With 3 points the index runs 0, 1, 2, 3, and the third call writes nothing. Call it only while
// finished() is false: that tests for equality, which a further step would pass.
void SweeperGridSequenceExecutor::next() {
  auto const next = parameters.gridPointIndex() + 1;
  if (next < constParameters.gridSequence.size()) setNodes(constParameters.gridSequence[next]);
  parameters.setGridPointIndex(next);
}

bool SweeperGridSequenceExecutor::finished() const {
  return parameters.gridPointIndex() == constParameters.gridSequence.size();
}

void SweeperGridSequenceExecutor::setNodes(NodeSettings const& settings) {
  if (constParameters.devices.empty() || settings.empty()) return;
  // Each device gets the complete list in its given order, so path modes precede the centre and
  // the offset.
  for (auto const& serial : constParameters.devices) {
    auto const device = serial.toStringLowerCase();
    for (auto const& [path, value] : settings) {
      NodePath const absolute(makeAbsolutePath(device, path.toString()));
      if (auto const* integer = std::get_if<int64_t>(&value)) {
        session.setInt(absolute, *integer);
      } else {
        session.setDouble(absolute, std::get<double>(value));
      }
    }
  }
}

}  // namespace tolva::detail
