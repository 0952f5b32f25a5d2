/*
 * Constructing a GlobalResources restarts the calling thread's register numbering at 1 and labels
 * at 0 and reseeds its random generator; other threads keep theirs.
 */
#include "wavl/frontend/global_resources.h"

namespace tolva {

thread_local int GlobalResources::regNumber = 0;
thread_local int GlobalResources::labelIndex = 0;
thread_local Random GlobalResources::random;

GlobalResources::GlobalResources(std::shared_ptr<Resources> const& staticResources)
    : Resources("global", std::weak_ptr<Resources>()) {
  staticScope = staticResources;
  regNumber = 1;
  labelIndex = 0;
  random.seed(Random::defaultSeed);
}

}  // namespace tolva
