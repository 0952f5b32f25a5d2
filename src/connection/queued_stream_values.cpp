/*
 * Keeps one path's queued values in order across three rings and fills outgoing events from the
 * oldest. heldAsFor decides whether a value shrinks to a time stamp and 64 bits or needs a deep
 * copy; the two kinds then sit in separate rings, and only the run list records how they
 * interleave. Code that reads or moves values therefore has to step through the runs and both
 * value rings together, with the run counts adding up to size_. fill removes nothing: it advances
 * offsets inside copies, and popFront takes delivered values out afterwards.
 */
#include "connection/queued_stream_values.h"

#include <algorithm>
#include <bit>

#include <capnp/any.h>

#include "nodes/event/event_access.h"
#include "protocol/capnp_event_assembler.h"

namespace tolva::detail {

namespace {

using V = tolva_capnp::Value;

// What this side's schema knows of the structs a scalar is read from.
constexpr std::size_t kValueDataBytes = 16;
// Data bytes of a value from here on must be zero for it to be held as a scalar.
constexpr std::size_t kValueUnionTagEnd = 10;
constexpr std::size_t kMetadataDataBytes = 8;

// For the scalar kinds only: HeldAs::copy would come out as DOUBLE.
V::Which memberHeldAs(HeldAs heldAs) noexcept { return heldAs == HeldAs::int64 ? V::INT64 : V::DOUBLE; }

// Has to branch on the level exactly as appendScalars does, since valueType names the record type
// that is written into the event.
QXValueType_enum valueTypeOf(HeldAs heldAs, QXAPIVersion_enum level) noexcept {
  bool const plain = isTimestamplessApiLevel(level);
  if (heldAs == HeldAs::int64) return plain ? QXVT_INTEGER_DATA : QXVT_INTEGER_DATA_TS;
  return plain ? QXVT_DOUBLE_DATA : QXVT_DOUBLE_DATA_TS;
}

// Appends up to `count` scalars from scalars[first] on, as many as there is
// room for, as the records `make` gives; returns how many.
template <class Record, class Make>
std::size_t appendScalars(QXEvent& event, ValueRing<CompactScalar> const& scalars, std::size_t first,
                          std::size_t count, Make&& make) {
  auto room = freeSpace<Record>(event);
  // A result below `count` tells fill that the event has no room left.
  std::size_t const k = std::min(count, room.size());
  for (std::size_t i = 0; i < k; ++i) room[i] = make(scalars[first + i]);
  event.count += static_cast<std::uint32_t>(k);
  return k;
}

std::size_t appendScalars(QXEvent& event, HeldAs heldAs, QXAPIVersion_enum level,
                          ValueRing<CompactScalar> const& scalars, std::size_t first, std::size_t count) {
  bool const plain = isTimestamplessApiLevel(level);
  if (heldAs == HeldAs::int64) {
    if (plain) {
      return appendScalars<std::int64_t>(event, scalars, first, count,
                                         [](CompactScalar s) { return std::bit_cast<std::int64_t>(s.bits); });
    }
    return appendScalars<QXIntegerDataTS>(event, scalars, first, count, [](CompactScalar s) {
      return QXIntegerDataTS{s.timestamp, std::bit_cast<std::int64_t>(s.bits)};
    });
  }
  if (plain) {
    return appendScalars<double>(event, scalars, first, count,
                                 [](CompactScalar s) { return std::bit_cast<double>(s.bits); });
  }
  return appendScalars<QXDoubleDataTS>(event, scalars, first, count, [](CompactScalar s) {
    return QXDoubleDataTS{s.timestamp, std::bit_cast<double>(s.bits)};
  });
}

template <class T>
std::size_t grownBytes(ValueRing<T> const& ring) noexcept {
  // A full ring doubles: 8 slots of 16-byte scalars give 2 * 8 * 16 = 256 bytes. This is slot
  // space only, without the allocator overhead that blockBytes adds.
  if (!ring.full()) return 0;
  return (ring.capacity() == 0 ? ValueRing<T>::kMinCapacity : 2 * ring.capacity()) * sizeof(T);
}

template <class T>
std::uint64_t blockBytes(ValueRing<T> const& ring) noexcept {
  // A ring without capacity has no block, yet heapBlockBytes(0) would still report its 32-byte
  // minimum.
  return ring.capacity() == 0 ? 0 : StreamValueStorage::heapBlockBytes(ring.capacityBytes());
}

template <class T>
void shrink(ValueRing<T>& ring, std::size_t count) {
  std::size_t wanted = ValueRing<T>::kMinCapacity;
  while (wanted < count) wanted *= 2;
  // The factor of two keeps a ring near the limit from being reallocated back and forth: with 64
  // wanted, a capacity of 128 stays and 256 drops to 64, provided the values held fit.
  if (ring.capacity() > 2 * wanted && ring.size() <= wanted) ring.reserve(wanted);
}

}  // namespace

HeldAs QueuedStreamValues::heldAsFor(tolva_capnp::AnnotatedValue::Reader value,
                                     tolva_capnp::AnnotatedValue::Metadata::Reader metadata, CompactScalar& scalar) {
  if (!value.hasMetadata() || !value.hasValue()) return HeldAs::copy;
  // Fields beyond those known here (a newer peer's) go with a copy.
  capnp::AnyStruct::Reader const annotated(value);
  if (annotated.getDataSection().size() != 0 || annotated.getPointerSection().size() != 2) return HeldAs::copy;
  capnp::AnyStruct::Reader const metadataStruct(metadata);
  // Shorter sections pass, because Cap'n Proto reads a field beyond a section's end as its
  // default; a missing time stamp becomes 0.
  if (metadataStruct.getDataSection().size() > kMetadataDataBytes || metadataStruct.getPointerSection().size() > 1) {
    return HeldAs::copy;
  }
  auto const member = value.getValue();
  capnp::AnyStruct::Reader const memberStruct(member);
  auto const data = memberStruct.getDataSection();
  auto const pointers = memberStruct.getPointerSection();
  if (data.size() > kValueDataBytes || pointers.size() > 1 || (pointers.size() == 1 && !pointers[0].isNull())) {
    return HeldAs::copy;
  }
  // With 16 data bytes this checks bytes 10 to 15; a set one would be lost in a CompactScalar.
  for (std::size_t b = kValueUnionTagEnd; b < data.size(); ++b) {
    if (data[b] != 0) return HeldAs::copy;
  }
  switch (member.which()) {
    case V::INT64:
      scalar = {metadata.getTimestamp(), std::bit_cast<std::uint64_t>(member.getInt64())};
      return HeldAs::int64;
    case V::DOUBLE:
      scalar = {metadata.getTimestamp(), std::bit_cast<std::uint64_t>(member.getDouble())};
      return HeldAs::float64;
    default: return HeldAs::copy;
  }
}

std::size_t QueuedStreamValues::grownRingBytes(HeldAs heldAs) const noexcept {
  return heldAs == HeldAs::copy ? grownBytes(copies_) : grownBytes(scalars_);
}

std::uint64_t QueuedStreamValues::ringBytes() const noexcept {
  // Slots only: the message storage that each copy owns is not counted.
  return blockBytes(runs_) + blockBytes(scalars_) + blockBytes(copies_);
}

void QueuedStreamValues::shrinkTo(std::size_t count) {
  // The run list gets the same bound, as values that alternate in kind take one run each.
  shrink(runs_, count);
  shrink(scalars_, count);
  shrink(copies_, count);
}

void QueuedStreamValues::release() noexcept {
  if (!empty()) return;
  runs_.release();
  scalars_.release();
  copies_.release();
}

QueuedValueView QueuedStreamValues::at(std::size_t i) const noexcept {
  std::size_t scalar = 0;
  std::size_t copy = 0;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    auto const& run = runs_[r];
    if (i < run.count) {
      if (run.heldAs == HeldAs::copy) return {run.heldAs, &copies_[copy + i], {}};
      return {run.heldAs, nullptr, scalars_[scalar + i]};
    }
    // With runs of 3 int64 and 2 copies, i = 4 becomes 1 here and scalar becomes 3, so the next
    // pass returns copies_[1].
    i -= run.count;
    (run.heldAs == HeldAs::copy ? copy : scalar) += run.count;
  }
  // Past the end, the view has a null copy although heldAs says copy; its timestamp() is 0.
  return {HeldAs::copy, nullptr, {}};
}

void QueuedStreamValues::moveFrontTo(QueuedStreamValues& out, std::size_t n) {
  if (n > size_) n = size_;
  while (n > 0) {
    auto& run = runs_.front();
    std::size_t const k = std::min(n, run.count);
    if (run.heldAs == HeldAs::copy) {
      copies_.moveFrontTo(out.copies_, k);
    } else {
      scalars_.moveFrontTo(out.scalars_, k);
    }
    out.appendRun(run.heldAs, k);
    out.size_ += k;
    run.count -= k;
    size_ -= k;
    n -= k;
    // An emptied run must not stay in front: k would be 0 from then on and the loop would never
    // end.
    if (run.count == 0) runs_.pop_front(1);
  }
}

void QueuedStreamValues::prepend(QueuedStreamValues&& front) {
  // Also guards the lookup of front's last run below.
  if (front.empty()) return;
  copies_.prepend(std::move(front.copies_));
  scalars_.prepend(std::move(front.scalars_));
  if (!runs_.empty()) {
    auto const& last = front.runs_[front.runs_.size() - 1];
    if (last.heldAs == runs_.front().heldAs) {
      // Joins the runs that meet at the seam, so neighbouring runs keep differing in kind: int64 x
      // 2 ahead of int64 x 3 becomes one run of 5.
      runs_.front().count += last.count;
      front.runs_.pop_back();
    }
  }
  runs_.prepend(std::move(front.runs_));
  size_ += std::exchange(front.size_, 0);
}

std::size_t QueuedStreamValues::fill(std::string const& path, QXEvent& event, QXAPIVersion_enum level) {
  if (empty()) return 0;
  // As fillEvent does for copies: the first value sets the event's member.
  auto const firstHeld = runs_.front().heldAs;
  V::Which member{};
  if (firstHeld == HeldAs::copy) {
    member = detail::memberOf(copies_.front().value());
    beginEvent(path, copies_.front().value(), event, level);
  } else {
    member = memberHeldAs(firstHeld);
    event.valueType = valueTypeOf(firstHeld, level);
    // appendScalars adds to the count, so it has to start from zero.
    event.count = 0;
    setEventPath(path, event);
    event.value.untyped = event.data;
  }
  std::size_t used = 0;
  std::size_t scalar = 0;
  std::size_t copy = 0;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    auto const& run = runs_[r];
    if (run.heldAs != HeldAs::copy) {
      // The member is compared, not the way of holding: an int64 scalar may follow an integer that
      // was kept as a copy in the same event.
      if (memberHeldAs(run.heldAs) != member) return used;
      std::size_t const k = appendScalars(event, run.heldAs, level, scalars_, scalar, run.count);
      used += k;
      // The event is full. The remaining scalars of the run stay for a later call, which starts at
      // the front again, so the `used` values must be popped before it.
      if (k < run.count) return used;
      scalar += run.count;
      continue;
    }
    for (std::size_t i = 0; i < run.count; ++i) {
      auto& current = copies_[copy + i];
      auto const value = current.value();
      if (detail::memberOf(value) != member) return used;
      auto const advancement = appendToEvent(path, value, current.offset().get(), event, level);
      // Nothing was taken from this value, so its offset stays and it is not counted.
      if (!advancement) return used;
      // The offset is kept in the queued copy itself: if 60 of 100 samples fit, the value stays
      // uncounted and the next fill resumes at sample 60.
      current.consume(Copy::Size(*advancement));
      // The event is full; the rest of this value starts the next one.
      if (!current.consumed()) return used;
      ++used;
    }
    copy += run.count;
  }
  return used;
}

}  // namespace tolva::detail
