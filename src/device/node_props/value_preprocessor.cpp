#include "device/node_props/value_preprocessor.h"

#include <cmath>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/errors/vector_element_type.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}

 protected:
  VectorData doApply(const void* data, QXVectorElementType_enum type, std::size_t count) const override {
    return VectorData(data, type, count);
  }
};

// The squared magnitude of a sample; an infinite component counts as itself
// so that it fails the range test.
double squaredMagnitude(double re, double im) {
  if (std::isinf(re)) return std::fabs(re);
  if (std::isinf(im)) return std::fabs(im);
  return re * re + im * im;
}

constexpr double kMaxSquaredMagnitude = 1.0000076293945312;  // 1 + 2^-17
constexpr double kWaveformScale = 131071.0;                  // 2^17 - 1

}  // namespace

ValuePreprocessor::VectorData::VectorData(const void* data, QXVectorElementType_enum type, std::size_t count)
    : borrowed_(data), type_(type), count_(count) {}

ValuePreprocessor::VectorData::VectorData(QXVectorElementType_enum type) : type_(type) {}

void ValuePreprocessor::VectorData::reserveElements(std::size_t n) {
  const auto size = vectorElementSizeInBytes(type_);
  if (n > owned_.max_size() / size) {
    throw std::length_error("VectorData::reserveElements");
  }
  owned_.reserve(n * size);
}

void ValuePreprocessor::VectorData::appendElement(const void* element) {
  const auto size = vectorElementSizeInBytes(type_);
  const auto* bytes = static_cast<const std::uint8_t*>(element);
  owned_.insert(owned_.end(), bytes, bytes + size);
  ++count_;
}

const ValuePreprocessor& ValuePreprocessor::getDefault() {
  // Never destroyed, as neverDestroyed() makes its objects (the constructor is private).
  static DefaultValuePreprocessor const& instance = *new DefaultValuePreprocessor();
  return instance;
}

const RhvWaveformPreprocessor& RhvWaveformPreprocessor::get() {
  // Never destroyed, as neverDestroyed() makes its objects (the constructor is private).
  static RhvWaveformPreprocessor const& instance = *new RhvWaveformPreprocessor();
  return instance;
}

void RhvWaveformPreprocessor::validate(const void* data, QXVectorElementType_enum type, std::size_t count) const {
  if (type != QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException("The vector elements for RHV waveforms must be of type complex."));
  }
  const auto* values = static_cast<const double*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    const double n = squaredMagnitude(values[2 * i], values[2 * i + 1]);
    // A NaN component would slip through a plain "greater than" and has no
    // integer form: refuse it with the same message.
    if (!(n <= kMaxSquaredMagnitude)) {
      BOOST_THROW_EXCEPTION(
          QXOutOfRangeException("The vector elements for RHV waveforms must be within the unit circle."));
    }
  }
}

ValuePreprocessor::VectorData RhvWaveformPreprocessor::convert(const void* data, QXVectorElementType_enum type,
                                                                std::size_t count) const {
  if (type != QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    return VectorData(data, type, count);
  }
  VectorData result(QX_VECTOR_ELEMENT_TYPE_UINT32);
  result.reserveElements(2 * count);
  const auto* values = static_cast<const double*>(data);
  for (std::size_t i = 0; i < 2 * count; ++i) {
    // std::round rounds halves away from zero; the sign is kept in two's complement.
    const auto scaled = static_cast<std::int32_t>(std::round(values[i] * kWaveformScale));
    std::uint32_t word;
    std::memcpy(&word, &scaled, sizeof(word));
    result.appendElement(&word);
  }
  return result;
}

ValuePreprocessor::VectorData RhvWaveformPreprocessor::doApply(const void* data, QXVectorElementType_enum type,
                                                                std::size_t count) const {
  validate(data, type, count);
  return convert(data, type, count);
}

}  // namespace tolva
