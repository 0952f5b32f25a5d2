#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tolva::detail {

// A queue of values in one circular block, oldest first: values come in at the
// back and leave from the front, and the block is reused round and round
// instead of a block being taken and given back for every few values. Its
// memory is capacity() * sizeof(T), known at any time, so that a queue can
// count it against its cap. Capacities are powers of two.
template <class T>
class ValueRing {
 public:
  template <class Ring, class Value>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Ring* ring, std::size_t index) : ring_(ring), index_(index) {}
    // A mutable iterator converts to a constant one.
    operator Iterator<Ring const, Value const>() const  // NOLINT
      requires(!std::is_const_v<Ring>)
    {
      return {ring_, index_};
    }

    reference operator*() const { return (*ring_)[index_]; }
    pointer operator->() const { return &(*ring_)[index_]; }
    reference operator[](difference_type n) const { return (*ring_)[index_ + static_cast<std::size_t>(n)]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      auto before = *this;
      ++index_;
      return before;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      auto before = *this;
      --index_;
      return before;
    }
    Iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(Iterator const& a, Iterator const& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(Iterator const& a, Iterator const& b) { return a.index_ == b.index_; }
    friend auto operator<=>(Iterator const& a, Iterator const& b) { return a.index_ <=> b.index_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t index_ = 0;
  };

  using value_type = T;
  using iterator = Iterator<ValueRing, T>;
  using const_iterator = Iterator<ValueRing const, T const>;

  ValueRing() = default;
  ValueRing(ValueRing&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  ValueRing& operator=(ValueRing&& other) noexcept {
    if (this != &other) {
      clear();
      deallocate();
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ValueRing(ValueRing const&) = delete;
  ValueRing& operator=(ValueRing const&) = delete;
  ~ValueRing() {
    clear();
    deallocate();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == capacity_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The memory of the block.
  std::size_t capacityBytes() const noexcept { return capacity_ * sizeof(T); }

  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T const& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T& front() noexcept { return slots_[head_]; }
  T const& front() const noexcept { return slots_[head_]; }
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size_}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (full()) reserve(capacity_ == 0 ? kMinCapacity : 2 * capacity_);
    T* slot = &slots_[(head_ + size_) & (capacity_ - 1)];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  // Destroys the n oldest values (at most all).
  void pop_front(std::size_t n) noexcept {
    if (n > size_) n = size_;
    for (std::size_t i = 0; i < n; ++i) {
      slots_[head_].~T();
      head_ = (head_ + 1) & (capacity_ - 1);
    }
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  // Destroys the newest value, if any.
  void pop_back() noexcept {
    if (size_ == 0) return;
    (*this)[size_ - 1].~T();
    --size_;
    if (size_ == 0) head_ = 0;
  }

  void clear() noexcept { pop_front(size_); }
  // Gives the block back when no value is held.
  void release() noexcept {
    if (empty()) deallocate();
  }

  // Moves the n oldest values to the back of `out`.
  void moveFrontTo(ValueRing& out, std::size_t n) {
    if (n > size_) n = size_;
    out.reserveAtLeast(out.size_ + n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::move((*this)[i]));
    pop_front(n);
  }

  // Moves all of `values` in front of the values held, in their order.
  void prepend(ValueRing&& values) {
    if (values.empty()) return;
    reserveAtLeast(size_ + values.size_);
    for (std::size_t i = values.size_; i-- > 0;) {
      head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
      ::new (static_cast<void*>(&slots_[head_])) T(std::move(values[i]));
      ++size_;
    }
    values.clear();
  }

  void reserveAtLeast(std::size_t count) {
    if (count <= capacity_) return;
    std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
    while (capacity < count) capacity *= 2;
    reserve(capacity);
  }

  // Moves the values into a block of `capacity` slots (a power of two, at
  // least size()).
  void reserve(std::size_t capacity) {
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      ::new (static_cast<void*>(&slots[i])) T(std::move(from));
      from.~T();
    }
    deallocate();
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  static constexpr std::size_t kMinCapacity = 8;

 private:
  void deallocate() noexcept {
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tolva::detail
