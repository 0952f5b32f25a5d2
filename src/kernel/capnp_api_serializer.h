#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <capnp/blob.h>

#include "protocol/capnp_trait.h"
#include "protocol/set_value_mode.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"
#include "tolva/qx_types.h"

namespace tolva {

// Writes one value of a set into an initialised Value.
struct CapnpApiSerializer {
  static void toCapnp(tolva_capnp::Value::Builder value, long integer);
  static void toCapnp(tolva_capnp::Value::Builder value, double real);
  static void toCapnp(tolva_capnp::Value::Builder value, std::complex<double> const& complex);
  static void toCapnp(tolva_capnp::Value::Builder value, std::string const& text);
  // Bytes as vector data of element type 0.
  static void toCapnp(tolva_capnp::Value::Builder value, std::vector<std::uint8_t> const& bytes);
  // Read from the caller's memory now; beyond one blob in segments.
  static void toCapnp(tolva_capnp::Value::Builder value, void const* data, QXVectorElementType_enum type,
                      std::size_t count);
};

template <>
struct CapnpTrait<SetValueMode, tolva_capnp::ReturnFromSetWhen> {
  // Only a plain set returns before the device has the value.
  static void toCapnp(SetValueMode mode, tolva_capnp::ReturnFromSetWhen& out) {
    out = mode == SetValueMode::plain ? tolva_capnp::ReturnFromSetWhen::ASAP : tolva_capnp::ReturnFromSetWhen::DEVICE_ACK;
  }
};

template <>
struct CapnpTrait<boost::uuids::uuid, capnp::Data> {
  // The 16 bytes in the UUID's own order.
  static capnp::Data::Reader toCapnp(boost::uuids::uuid const& uuid) { return capnp::Data::Reader(uuid.data, 16); }
};

}  // namespace tolva
