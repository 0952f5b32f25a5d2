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

}  // namespace tolva
