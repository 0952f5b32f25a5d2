#pragma once

#include "nodes/vector/core_vector_data.h"
#include "protocol/capnp_trait.h"
#include "tolva/io/protocol/capnp/common/error.capnp.h"
#include "tolva/io/protocol/capnp/common/result.capnp.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/qx_records.h"

namespace tolva {

// An event record's first value with its lower-case path (and the record's
// timestamp, where it has one). Value types other than 1, 2, 7, 32, 33, 34, 38
// and 67 are logged and refused with QXIOException (0x801F).
template <>
struct CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue> {
  static void toCapnp(QXEvent const& event, tolva_capnp::AnnotatedValue::Builder out);
};

// An assembled vector as the value of an annotated value (type 67, its element
// type and bytes); the metadata is left as it is.
template <>
struct CapnpTrait<CoreVectorData, tolva_capnp::AnnotatedValue> {
  static void toCapnp(CoreVectorData const& vector, tolva_capnp::AnnotatedValue::Builder out);
};

// The same with fresh metadata: the vector's node path, timestamp 0.
template <>
struct CapnpTrait<CoreVectorDataExtended, tolva_capnp::AnnotatedValue> {
  static void toCapnp(CoreVectorDataExtended const& vector, tolva_capnp::AnnotatedValue::Builder out);
};

// The same as a result: a refusal by the library becomes its err member.
template <>
struct CapnpTrait<QXEvent, tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>> {
  static void toCapnp(QXEvent const& event,
                      tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>::Builder out);
};

}  // namespace tolva
