#pragma once

#include <utility>

#include "binmsg/session_raw_sequence.h"

namespace tolva {

// Holds one queued message for its owner: marked in use while held, so that
// polling and dropping pass it by, and released when the owner lets go.
class UniqueSessionRawSequence {
 public:
  UniqueSessionRawSequence() = default;
  explicit UniqueSessionRawSequence(SessionRawSequence& message) : message_(&message) { message_->markInUse(); }
  ~UniqueSessionRawSequence() { reset(); }

  UniqueSessionRawSequence(UniqueSessionRawSequence&& other) noexcept
      : message_(std::exchange(other.message_, nullptr)) {}
  UniqueSessionRawSequence& operator=(UniqueSessionRawSequence&& other) noexcept {
    if (this != &other) {
      reset();
      message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
  }
  UniqueSessionRawSequence(UniqueSessionRawSequence const&) = delete;
  UniqueSessionRawSequence& operator=(UniqueSessionRawSequence const&) = delete;

  SessionRawSequence& operator*() const noexcept { return *message_; }
  SessionRawSequence* operator->() const noexcept { return message_; }
  SessionRawSequence* get() const noexcept { return message_; }
  explicit operator bool() const noexcept { return message_ != nullptr; }
  // Forgets the message without touching it (its queue is gone).
  void detach() noexcept { message_ = nullptr; }

 private:
  void reset() noexcept {
    if (message_ != nullptr) {
      message_->markReleased();
      message_->markNotInUse();
      message_ = nullptr;
    }
  }

  SessionRawSequence* message_ = nullptr;
};

}  // namespace tolva
