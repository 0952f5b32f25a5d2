#pragma once

// The compiler's cancellation question serves long vector transfers as well.
#include "base/utils/cancel_callback.h"

namespace tolva {

// Told how far a long vector transfer has come, from 0 to 1.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void setProgress(double) {}
};

}  // namespace tolva
