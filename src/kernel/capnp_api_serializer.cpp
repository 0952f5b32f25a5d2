/*
 * Writes C++ values into the Value union of a Cap'n Proto message, where setting or initialising a
 * member also makes it the active one, so each overload fixes the wire type by its argument type.
 */
#include "kernel/capnp_api_serializer.h"

#include "protocol/raw_vector.h"

namespace tolva {

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, long integer) { value.setInt64(integer); }

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, double real) { value.setDouble(real); }

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, std::complex<double> const& complex) {
  auto out = value.initComplex();
  out.setReal(complex.real());
  out.setImag(complex.imag());
}

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, std::string const& text) {
  // Text::Reader expects a zero byte right after the given size, which std::string guarantees for
  // data().
  value.setString(capnp::Text::Reader(text.data(), text.size()));
}

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, std::vector<std::uint8_t> const& bytes) {
  auto out = value.initVectorData();
  out.setVectorElementType(0);
  // setData copies the bytes into the message, so `bytes` need not outlive the call.
  out.setData(kj::arrayPtr(bytes.data(), bytes.size()));
}

void CapnpApiSerializer::toCapnp(tolva_capnp::Value::Builder value, void const* data, QXVectorElementType_enum type,
                                 std::size_t count) {
  CapnpTrait<RawVectorDataView, tolva_capnp::Value>::toCapnp(RawVectorDataView(data, type, count), value);
}

}  // namespace tolva
