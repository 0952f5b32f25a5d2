/*
 * Writes node values into Cap'n Proto messages: a vector of lazy events passes through one reused
 * poll event into a result list, and a detached AnnotatedValue is copied field by field.
 */
#include "protocol/get_value_results.h"

#include "protocol/event_conversions.h"

namespace tolva {

void CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, tolva_capnp::Session::GetValueResults>::toCapnp(
    std::vector<std::unique_ptr<LazyNodeEvent>> const& events, tolva_capnp::Session::GetValueResults::Builder out) {
  // One 4 MiB record for the whole call, zeroed once.
  auto scratch = std::make_unique<QXEvent>();
  // The length of a Cap'n Proto list is fixed when it is initialised, so it is taken from the
  // vector before the loop.
  auto results = out.initResult(static_cast<unsigned>(events.size()));
  for (unsigned i = 0; i < events.size(); ++i) {
    events[i]->populate(*scratch);
    // Has to finish with the record before the next populate overwrites it.
    CapnpTrait<QXEvent, tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>>::toCapnp(*scratch,
                                                                                                      results[i]);
  }
}

void CapnpTrait<capnp::Orphan<tolva_capnp::AnnotatedValue>, tolva_capnp::AnnotatedValue>::toCapnp(
    capnp::Orphan<tolva_capnp::AnnotatedValue> const& value, tolva_capnp::AnnotatedValue::Builder out) {
  // Reading through getReader leaves the orphan intact, so the same value can be written to
  // several builders.
  auto const source = value.getReader();
  out.setValue(source.getValue());
  out.setMetadata(source.getMetadata());
}

}  // namespace tolva
