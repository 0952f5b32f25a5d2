#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "connection/stream_value.h"
#include "connection/value_ring.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva::detail {

// A queued value with the bytes its queue had taken in before it: the bytes a
// queue holds are its running total less the front value's cumulative size.
class OwnedStreamValueWithCumulativeSize : public OwnedStreamValue {
 public:
  OwnedStreamValueWithCumulativeSize(tolva_capnp::AnnotatedValue::Reader value, std::uint64_t cumulativeSize)
      : OwnedStreamValue(value), cumulativeSize_(cumulativeSize) {}
  OwnedStreamValueWithCumulativeSize(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage,
                                     std::uint64_t cumulativeSize)
      : OwnedStreamValue(value, std::move(storage)), cumulativeSize_(cumulativeSize) {}
  // With the copy's words (OwnedStreamValue::copyWords) known already.
  OwnedStreamValueWithCumulativeSize(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage,
                                     std::size_t words, std::uint64_t cumulativeSize)
      : OwnedStreamValue(value, std::move(storage), words), cumulativeSize_(cumulativeSize) {}

  std::uint64_t cumulativeSize() const noexcept { return cumulativeSize_; }
  // The metadata's time stamp, 0 when absent.
  std::uint64_t timestamp() const { return value().getMetadata().getTimestamp(); }

 private:
  std::uint64_t cumulativeSize_;
};

// How a queued value is held: a deep copy, or, for a scalar whose value holds
// nothing but its queue's path, a time stamp and the number, just those.
enum class HeldAs : std::uint8_t { copy, int64, float64 };

// The time stamp and the number's bits of a scalar held compact.
struct CompactScalar {
  std::uint64_t timestamp;
  std::uint64_t bits;
};

// One queued value as a queue's values show it.
struct QueuedValueView {
  // The metadata's time stamp, 0 when absent.
  std::uint64_t timestamp() const { return copy != nullptr ? copy->timestamp() : scalar.timestamp; }

  HeldAs heldAs;
  // For HeldAs::copy.
  OwnedStreamValueWithCumulativeSize const* copy;
  // For the scalars.
  CompactScalar scalar;
};

// The values of one path's queue, oldest first. Most streams are scalars (a
// sample each), whose values hold nothing but the path, a time stamp and the
// number: such a value is held as those two words in a ring of its own, with
// no copy of its message and no slot of a copy. Every other value is held as
// a deep copy. A list of runs (so many values held one way, then so many held
// another) keeps the order of values held in different ways; a stream of one
// kind of values is one run.
//
// An event filled from them is the event the same values held as copies give
// (see fillEvent in protocol/capnp_event_assembler.h), byte for byte.
class QueuedStreamValues {
 public:
  using Copy = OwnedStreamValueWithCumulativeSize;
  static constexpr std::size_t kMinCapacity = ValueRing<Copy>::kMinCapacity;

  QueuedStreamValues() = default;
  QueuedStreamValues(QueuedStreamValues&&) noexcept = default;
  QueuedStreamValues& operator=(QueuedStreamValues&&) noexcept = default;

  // How `value` can be held: HeldAs::copy unless it is a 64-bit integer or a
  // double with a path and a time stamp, and nothing else, not even a field
  // this side does not know; `scalar` is set for the other two. The path is
  // not compared: that is the queue's part.
  static HeldAs heldAsFor(tolva_capnp::AnnotatedValue::Reader value, CompactScalar& scalar) {
    return heldAsFor(value, value.getMetadata(), scalar);
  }
  // The same, with the value's metadata read already.
  static HeldAs heldAsFor(tolva_capnp::AnnotatedValue::Reader value,
                          tolva_capnp::AnnotatedValue::Metadata::Reader metadata, CompactScalar& scalar);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Values held as their scalar only.
  std::size_t compactSize() const noexcept { return scalars_.size(); }

  template <class... Args>
  Copy& emplaceCopy(Args&&... args) {
    auto& added = copies_.emplace_back(std::forward<Args>(args)...);
    appendRun(HeldAs::copy, 1);
    ++size_;
    return added;
  }
  void pushScalar(HeldAs heldAs, CompactScalar scalar) {
    scalars_.emplace_back(scalar);
    appendRun(heldAs, 1);
    ++size_;
  }

  // The bytes of the ring a value held as `heldAs` goes into, once grown for
  // it; 0 when it has room.
  std::size_t grownRingBytes(HeldAs heldAs) const noexcept;
  // The bytes of the rings' heap blocks.
  std::uint64_t ringBytes() const noexcept;
  // Gives back the rings' memory beyond room for `count` values of each kind.
  void shrinkTo(std::size_t count);
  // Gives back the rings' memory when no value is held.
  void release() noexcept;

  // The value at `i` (0 the oldest); walks the runs.
  QueuedValueView at(std::size_t i) const noexcept;
  // Calls visit(QueuedValueView const&) for the oldest values, in order, as
  // long as it returns true.
  template <class Visit>
  void visitFront(Visit&& visit) const;

  // Removes the n oldest values (at most all), calling onCopy(Copy&) for each
  // copy first.
  template <class OnCopy>
  void popFront(std::size_t n, OnCopy&& onCopy);
  void popFront(std::size_t n) {
    popFront(n, [](Copy&) {});
  }
  // Moves the n oldest values to the back of `out`.
  void moveFrontTo(QueuedStreamValues& out, std::size_t n);
  // Moves all of `front` ahead of the values held, in their order.
  void prepend(QueuedStreamValues&& front);

  // Fills `event` from the oldest values as fillEvent(path, ...) fills it from
  // the same values held as copies, and returns how many went out completely.
  // Throws for values that cannot be delivered.
  std::size_t fill(std::string const& path, QXEvent& event, QXAPIVersion_enum level);

 private:
  struct Run {
    Run(HeldAs heldAs, std::size_t count) : heldAs(heldAs), count(count) {}
    HeldAs heldAs;
    std::size_t count;
  };

  void appendRun(HeldAs heldAs, std::size_t count) {
    if (!runs_.empty() && runs_[runs_.size() - 1].heldAs == heldAs) {
      runs_[runs_.size() - 1].count += count;
    } else {
      runs_.emplace_back(heldAs, count);
    }
  }

  ValueRing<Run> runs_;
  ValueRing<CompactScalar> scalars_;
  ValueRing<Copy> copies_;
  std::size_t size_ = 0;
};

template <class Visit>
void QueuedStreamValues::visitFront(Visit&& visit) const {
  std::size_t scalar = 0;
  std::size_t copy = 0;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    auto const& run = runs_[r];
    for (std::size_t i = 0; i < run.count; ++i) {
      QueuedValueView view{run.heldAs, nullptr, {}};
      if (run.heldAs == HeldAs::copy) {
        view.copy = &copies_[copy++];
      } else {
        view.scalar = scalars_[scalar++];
      }
      if (!visit(static_cast<QueuedValueView const&>(view))) return;
    }
  }
}

template <class OnCopy>
void QueuedStreamValues::popFront(std::size_t n, OnCopy&& onCopy) {
  if (n > size_) n = size_;
  while (n > 0) {
    auto& run = runs_.front();
    std::size_t const k = n < run.count ? n : run.count;
    if (run.heldAs == HeldAs::copy) {
      for (std::size_t i = 0; i < k; ++i) onCopy(copies_[i]);
      copies_.pop_front(k);
    } else {
      scalars_.pop_front(k);
    }
    run.count -= k;
    size_ -= k;
    n -= k;
    if (run.count == 0) runs_.pop_front(1);
  }
}

}  // namespace tolva::detail
