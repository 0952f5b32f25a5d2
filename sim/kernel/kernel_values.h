#pragma once

// The kernel session's values and errors as its Cap'n Proto schema holds
// them: the error codes, the schema version of the hello, what a request is
// noted as in the wire log, and node values to and from the Value union.

#include <cstdint>
#include <optional>
#include <string>

#include <capnp/blob.h>

#include "sim/node_store.h"
#include "sim/node_value.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva::sim::kernel {

using tolva_capnp::AnnotatedValue;
using tolva_capnp::Session;
using tolva_capnp::Value;
using ValueResult = tolva_capnp::Result<AnnotatedValue, tolva_capnp::Error>;

inline constexpr std::uint32_t codeNotFound = 0x4003;
inline constexpr std::uint32_t codeKeyword = 0x4005;
inline constexpr std::uint32_t codeGeneral = 0x8000;
inline constexpr std::uint32_t codeLength = 0x8010;
inline constexpr std::uint32_t codeReadOnly = 0x8013;
inline constexpr std::uint32_t codeTypeMismatch = 0x801A;
inline constexpr std::uint32_t codeInvalidArgument = 0x801F;
inline constexpr std::uint32_t codeWriteOnly = 0x8020;

// Value types of vector data as the client's events name them.
inline constexpr std::uint16_t vectorValueType = 67;

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator<(Version const& o) const {
    if (major != o.major) return major < o.major;
    if (minor != o.minor) return minor < o.minor;
    return patch < o.patch;
  }
};

Version parseVersion(std::string const& text);
std::string hex(capnp::Data::Reader data);
std::string text(capnp::Text::Reader t);
// A value as the wire log notes it.
std::string describe(Value::Reader value);
char const* lookupName(tolva_capnp::LookupMode mode);
char const* completeName(tolva_capnp::ReturnFromSetWhen when);
std::uint32_t codeOf(WriteStatus status);
void setError(tolva_capnp::Error::Builder error, std::uint32_t code, std::string const& message,
              tolva_capnp::ErrorKind kind);
// A node's value as the Value union holds it. Strings and byte nodes both go
// as `string`: the client reads bytes from no other member.
void writeNodeValue(Value::Builder out, NodeType type, NodeValue const& value);
void writeSnapshot(AnnotatedValue::Builder out, NodeSnapshot const& node);
// What the client sent, as a node value for `type`, or nothing for a kind
// the store cannot take.
std::optional<NodeValue> readValue(Value::Reader value, NodeType type);

}  // namespace tolva::sim::kernel
