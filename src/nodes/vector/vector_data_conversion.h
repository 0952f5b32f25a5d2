#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace detail {

template <class T>
inline constexpr bool isComplex = false;
template <class T>
inline constexpr bool isComplex<std::complex<T>> = true;

// One element converted to a real type: integers widened or cut, floating
// values truncated toward zero for integer targets (values that no 64-bit
// integer holds, NaN among them, give 0), text bytes taken as signed.
template <class To, class From>
To convertElement(From value) {
  if constexpr (std::is_same_v<From, char>) {
    return static_cast<To>(static_cast<signed char>(value));
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    bool const representable = value > -9.2e18 && value < 9.2e18;
    return representable ? static_cast<To>(static_cast<std::int64_t>(value)) : To{};
  } else {
    return static_cast<To>(value);
  }
}

// The payload of `record` read as elements of From, each converted to To;
// trailing bytes that make no whole element are left out.
template <class To, class From>
std::vector<To> convertPayload(CoreVectorData const& record) {
  std::vector<To> result;
  auto const& bytes = record.vectorData();
  if (!bytes) return result;
  std::size_t const n = bytes->size() / sizeof(From);
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    From value;
    std::memcpy(&value, bytes->data() + i * sizeof(From), sizeof(From));
    if constexpr (isComplex<To>) {
      result.push_back(To(static_cast<typename To::value_type>(value.real()),
                          static_cast<typename To::value_type>(value.imag())));
    } else {
      result.push_back(convertElement<To>(value));
    }
  }
  return result;
}

}  // namespace detail

// The payload as a vector of a real element type T, converted element by
// element from the element type the dispatch names (a plain copy when they
// agree); complex payloads and unknown element types give an empty vector.
template <class T>
struct CoreVectorData::GetVectorDataDispatcher {
  using ReturnType = std::vector<T>;
  CoreVectorData const& record;

  ReturnType invalid(QXVectorElementType_enum) const { return {}; }

  template <class E>
  ReturnType apply(VectorTypeTag<E>) const {
    if constexpr (detail::isComplex<E>) {
      return {};
    } else {
      return detail::convertPayload<T, E>(record);
    }
  }
};

// The payload of a record stored as From, as values of To (a complex type
// widened or narrowed part by part); empty without payload.
template <class To, class From>
std::vector<To> getVectorDataImpl(CoreVectorData const& record) {
  return detail::convertPayload<To, From>(record);
}

// The payload of a complex record as complex values of T: complex float
// records and complex double records are converted; any other element type
// gives an empty vector.
template <class T>
  requires detail::isComplex<T>
std::vector<T> getVectorData(CoreVectorData const& record) {
  switch (record.elementType) {
    case QXVET_COMPLEX_FLOAT: return getVectorDataImpl<T, std::complex<float>>(record);
    case QXVET_COMPLEX_DOUBLE: return getVectorDataImpl<T, std::complex<double>>(record);
    default: return {};
  }
}

// The payload of `record` as a vector of T, converted from the record's own
// element type.
template <class T>
std::vector<T> getVectorData(CoreVectorData const& record) {
  return dispatchOnVectorType(record.elementType, CoreVectorData::GetVectorDataDispatcher<T>{record});
}

}  // namespace tolva
