#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "base/errors/exception.h"
#include "base/errors/vector_element_type.h"
#include "base/utils/version/sem_ver.h"
#include "tolva/qx_records.h"

namespace tolva {

// Carries a native element type into generic code.
template <class T>
struct VectorTypeTag {
  using type = T;
};

// Size in bytes of one element; 0 for an unknown code.
std::size_t getElementSize(QXVectorElementType_enum type) noexcept;

// The identity of the native element type; throws for an unknown code.
std::type_info const& elementTypeInfo(QXVectorElementType_enum type);

// The code of a text name ("uint8" ... "complex_double"), exactly as written.
QXVectorElementType_enum stringToElementType(std::string const& text);

[[noreturn]] void failWithException(QXVectorElementType_enum type);

template <class Dispatcher>
[[noreturn]] typename Dispatcher::ReturnType elementTypeError(Dispatcher&, QXVectorElementType_enum type) {
  BOOST_THROW_EXCEPTION(QXTypeMismatchException("Unknown vector element type " + std::to_string(type)));
}

// Calls dispatcher.apply(VectorTypeTag<T>{}) with the native type of `type`;
// an unknown code goes to dispatcher.invalid(type) where the dispatcher has
// one, else to elementTypeError.
template <class Dispatcher>
typename Dispatcher::ReturnType dispatchOnVectorType(QXVectorElementType_enum type, Dispatcher dispatcher) {
  switch (type) {
    case QXVET_UINT8: return dispatcher.apply(VectorTypeTag<unsigned char>{});
    case QXVET_UINT16: return dispatcher.apply(VectorTypeTag<unsigned short>{});
    case QXVET_UINT32: return dispatcher.apply(VectorTypeTag<unsigned int>{});
    case QXVET_UINT64: return dispatcher.apply(VectorTypeTag<unsigned long>{});
    case QXVET_FLOAT: return dispatcher.apply(VectorTypeTag<float>{});
    case QXVET_DOUBLE: return dispatcher.apply(VectorTypeTag<double>{});
    case QXVET_ASCIIZ: return dispatcher.apply(VectorTypeTag<char>{});
    case QXVET_COMPLEX_FLOAT: return dispatcher.apply(VectorTypeTag<std::complex<float>>{});
    case QXVET_COMPLEX_DOUBLE: return dispatcher.apply(VectorTypeTag<std::complex<double>>{});
    default:
      if constexpr (requires { dispatcher.invalid(type); }) {
        return dispatcher.invalid(type);
      } else {
        return elementTypeError(dispatcher, type);
      }
  }
}

// The fields of an extra header info word.
std::uint16_t getExtraHeaderLength(unsigned info) noexcept;
std::uint32_t getExtraHeaderByteSize(unsigned info) noexcept;
SemVer getExtraHeaderVersion(unsigned info);
SemVer decodeExtraHeaderVersion(std::uint8_t code);
unsigned encodeExtraHeaderVersion(SemVer const& version);

}  // namespace tolva
