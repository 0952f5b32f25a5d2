#pragma once

namespace tolva {

// The schema counterpart a program type converts to when none is named.
template <class Program>
struct DefaultCapnpType {
  using Type = void;
};

// Conversion between a program type and a schema type: a specialisation offers
// static toCapnp (program value into a builder, or into the enum passed by
// reference) and fromCapnp (reader or enum into an existing program value).
template <class Program, class CapnpType = typename DefaultCapnpType<Program>::Type>
struct CapnpTrait;

}  // namespace tolva
