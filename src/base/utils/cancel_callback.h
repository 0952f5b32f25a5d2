#pragma once

namespace tolva {

// Asked by long work (a compilation, a vector transfer) whether it should
// stop. The work never owns it: it keeps a weak reference and locks it for
// every question, so a callback whose owner has gone simply stops being asked.
class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  virtual bool cancel() const = 0;
};

// Told how far long work (a compilation, a vector transfer) has come, from 0
// to 1. Held like a CancelCallback: weakly, locked for every report.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void setProgress(double) {}
};

}  // namespace tolva
