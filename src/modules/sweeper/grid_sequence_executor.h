#pragma once

#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// Moves the lock-in sweep from one grid point to the next: writes the point's node settings to every swept
// device, then sets the grid point index, so that whoever follows the index sees a point whose settings are in
// place. Made at the start of a sweep, which writes point 0.
class SweeperGridSequenceExecutor {
 public:
  SweeperGridSequenceExecutor(ClientSession& session, ConstSweeperParameters const& constParameters,
                              SweeperParameters& parameters);

  // Writes point i + 1 (none after the last) and sets the index to i + 1.
  void next();
  bool finished() const;
  void setNodes(NodeSettings const& settings);

 private:
  ClientSession& session;
  ConstSweeperParameters const& constParameters;
  SweeperParameters& parameters;
};

}  // namespace tolva::detail
