#pragma once

#include <memory>
#include <vector>

#include <capnp/orphan.h>

#include "protocol/capnp_trait.h"
#include "protocol/lazy_node_event.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva {

// The node values of a multi-node read as the results of a get-value call:
// element i from event i, through one scratch poll event for all of them. A
// value the library cannot convert becomes an error result.
template <>
struct CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, tolva_capnp::Session::GetValueResults> {
  static void toCapnp(std::vector<std::unique_ptr<LazyNodeEvent>> const& events,
                      tolva_capnp::Session::GetValueResults::Builder out);
};

// A value built on its own, copied deeply (metadata and value) into `out`.
template <>
struct CapnpTrait<capnp::Orphan<tolva_capnp::AnnotatedValue>, tolva_capnp::AnnotatedValue> {
  static void toCapnp(capnp::Orphan<tolva_capnp::AnnotatedValue> const& value,
                      tolva_capnp::AnnotatedValue::Builder out);
};

}  // namespace tolva
