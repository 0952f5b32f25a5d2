#include "nodes/vector/vector_element.h"

#include <array>

namespace tolva {

namespace {
constexpr std::array<char const*, 9> kNames{"uint8",  "uint16", "uint32",        "uint64",        "float",
                                            "double", "asciiz", "complex_float", "complex_double"};
constexpr std::array<std::size_t, 9> kSizes{1, 2, 4, 8, 4, 8, 1, 8, 16};

struct TypeInfoDispatcher {
  using ReturnType = std::type_info const&;
  template <class T>
  ReturnType apply(VectorTypeTag<T>) const {
    return typeid(T);
  }
};
}  // namespace

std::size_t getElementSize(QXVectorElementType_enum type) noexcept {
  auto const code = static_cast<unsigned>(type);
  return code < kSizes.size() ? kSizes[code] : 0;
}

std::type_info const& elementTypeInfo(QXVectorElementType_enum type) {
  return dispatchOnVectorType(type, TypeInfoDispatcher{});
}

QXVectorElementType_enum stringToElementType(std::string const& text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i]) {
      return static_cast<QXVectorElementType_enum>(i);
    }
  }
  BOOST_THROW_EXCEPTION(Exception("Unrecognised text found while converting to QXVectorElementType_enum"));
}

void failWithException(QXVectorElementType_enum type) {
  BOOST_THROW_EXCEPTION(Exception("Unsupported QXVectorElementType_enum value " +
                                  std::to_string(static_cast<unsigned>(type)) + " found while converting to text"));
}

std::uint16_t getExtraHeaderLength(unsigned info) noexcept { return static_cast<std::uint16_t>(info & 0xFFFFu); }

std::uint32_t getExtraHeaderByteSize(unsigned info) noexcept { return (info & 0xFFFFu) * 4u; }

SemVer getExtraHeaderVersion(unsigned info) { return SemVer((info >> 21) & 0x7u, (info >> 16) & 0x1Fu, 0); }

SemVer decodeExtraHeaderVersion(std::uint8_t code) { return SemVer(code >> 5, code & 0x1Fu, 0); }

unsigned encodeExtraHeaderVersion(SemVer const& version) {
  return static_cast<unsigned>((version.major() << 5) | version.minor());
}

}  // namespace tolva
