#pragma once

#include <memory>

#include "wavl/common/random.h"
#include "wavl/frontend/resources.h"

namespace tolva {

// The top-level scope of one compilation. Building it starts the thread's
// register numbers at 1 (register 0 always reads zero), its labels at 0 and
// its random source at the default seed, so equal programs compile equally.
class GlobalResources : public Resources {
 public:
  explicit GlobalResources(std::shared_ptr<Resources> const& staticResources);

  static thread_local int regNumber;
  static thread_local int labelIndex;
  static thread_local Random random;
};

}  // namespace tolva
