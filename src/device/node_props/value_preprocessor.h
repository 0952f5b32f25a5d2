#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolva/qx_types.h"

namespace tolva {

// A named transform that a vector value passes on its way to the data server.
// Preprocessors are process-wide, immutable objects; apply() may run on any
// number of threads at once.
class ValuePreprocessor {
 public:
  // The result of a preprocessor: either a view of the caller's data (which
  // must stay alive while the result is used) or bytes of its own.
  class VectorData {
   public:
    // Borrows the caller's memory.
    VectorData(const void* data, QXVectorElementType_enum type, std::size_t count);
    // Owns an empty buffer of the given element type.
    explicit VectorData(QXVectorElementType_enum type);

    VectorData(VectorData&&) noexcept = default;
    VectorData& operator=(VectorData&&) noexcept = default;
    VectorData(const VectorData&) = delete;
    VectorData& operator=(const VectorData&) = delete;

    // Room for n elements of the result's type; contents are unchanged.
    void reserveElements(std::size_t n);
    // Appends the bytes of one element of the result's type.
    void appendElement(const void* element);

    const void* data() const { return borrowed_ != nullptr ? borrowed_ : owned_.data(); }
    QXVectorElementType_enum elementType() const { return type_; }
    std::uint64_t elementCount() const { return count_; }

   private:
    std::vector<std::uint8_t> owned_;
    const void* borrowed_ = nullptr;
    QXVectorElementType_enum type_;
    std::uint64_t count_ = 0;
  };

  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  ValuePreprocessor(const ValuePreprocessor&) = delete;
  ValuePreprocessor& operator=(const ValuePreprocessor&) = delete;

  const std::string& name() const { return name_; }

  VectorData apply(const void* data, QXVectorElementType_enum type, std::size_t count) const {
    return doApply(data, type, count);
  }

  // The preprocessor that hands the data on untouched.
  static const ValuePreprocessor& getDefault();

 protected:
  // Never deleted through a base reference: every preprocessor lives until
  // the process ends.
  ~ValuePreprocessor() = default;

  virtual VectorData doApply(const void* data, QXVectorElementType_enum type, std::size_t count) const = 0;

 private:
  std::string name_;
};

// Waveforms of the RHV quantum-analyzer channels: complex samples within the
// unit circle, sent as interleaved 32-bit integers scaled by 131071.
class RhvWaveformPreprocessor : public ValuePreprocessor {
 public:
  static const RhvWaveformPreprocessor& get();

  // Throws QXTypeMismatchException unless the elements are complex doubles,
  // QXOutOfRangeException for an element outside the unit circle.
  void validate(const void* data, QXVectorElementType_enum type, std::size_t count) const;
  VectorData convert(const void* data, QXVectorElementType_enum type, std::size_t count) const;

 protected:
  VectorData doApply(const void* data, QXVectorElementType_enum type, std::size_t count) const override;

 private:
  RhvWaveformPreprocessor() : ValuePreprocessor("RhvWaveformPreprocessor") {}
  ~RhvWaveformPreprocessor() = default;
};

}  // namespace tolva
