/*
 * Carries values across the boundary between the node store and the session schema. Requests come
 * in through readValue, which yields a store value or nothing, while replies go out through
 * writeSnapshot, which fills the metadata and leaves the value to writeNodeValue. Beside that
 * path, describe and the name functions render request parts as short strings, and codeOf and
 * setError shape a failed write into a schema error. The functions keep no state between calls, so
 * they need no order.
 */
#include "sim/kernel/kernel_values.h"

#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolva::sim::kernel {

// Scanning stops at the first part that does not match, and the parts not reached keep their zero
// defaults. "1.7" becomes 1.7.0, and a text without a leading number becomes 0.0.0, which
// KernelSession::gate refuses for any higher minimum.
Version parseVersion(std::string const& text) {
  Version v;
  std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.patch);
  return v;
}

// Two lowercase digits per byte, high half first: 0xA5 becomes "a5". Empty data gives an empty
// string.
std::string hex(capnp::Data::Reader data) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : data) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The length comes from the reader, so a zero byte inside the text does not cut it short.
std::string text(capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); }

std::string describe(Value::Reader value) {
  std::ostringstream out;
  switch (value.which()) {
    case Value::INT64:
      out << "int64 " << value.getInt64();
      break;
    case Value::DOUBLE:
      out << "double " << value.getDouble();
      break;
    case Value::COMPLEX:
      out << "complex " << value.getComplex().getReal() << "," << value.getComplex().getImag();
      break;
    case Value::STRING:
      out << "string " << text(value.getString());
      break;
    case Value::VECTOR_DATA:
      // Vectors are noted by type and size, not by content, which keeps a record short however
      // much data was sent. The cast matters because a stream prints an 8-bit integer as a
      // character.
      out << "vectorData valueType=" << value.getVectorData().getValueType()
          << " elementType=" << unsigned(value.getVectorData().getVectorElementType())
          << " bytes=" << value.getVectorData().getData().size();
      break;
    case Value::LARGE_VECTOR_DATA:
      out << "largeVectorData segments=" << value.getLargeVectorData().getDataSegments().size();
      break;
    default:
      // Other union members are noted by their discriminant number alone.
      out << "member " << unsigned(value.which());
  }
  return out.str();
}

// Whatever is not WITH_EXPANSION reads as directLookup, including a number the schema does not
// name.
char const* lookupName(tolva_capnp::LookupMode mode) {
  return mode == tolva_capnp::LookupMode::WITH_EXPANSION ? "withExpansion" : "directLookup";
}

char const* completeName(tolva_capnp::ReturnFromSetWhen when) {
  switch (when) {
    case tolva_capnp::ReturnFromSetWhen::ASAP:
      return "asap";
    case tolva_capnp::ReturnFromSetWhen::DEVICE_ACK:
      return "deviceAck";
    case tolva_capnp::ReturnFromSetWhen::UNUSED_ASYNC:
      return "unusedAsync";
    default:
      return "unusedTransactional";
  }
}

// The result does not tell success from failure: ok leaves the switch and gets codeGeneral, as
// does a status outside the enum. Test for ok before asking for a code.
std::uint32_t codeOf(WriteStatus status) {
  switch (status) {
    case WriteStatus::notFound:
      return codeNotFound;
    case WriteStatus::readOnly:
      return codeReadOnly;
    case WriteStatus::typeMismatch:
      return codeTypeMismatch;
    case WriteStatus::invalidValue:
      return codeInvalidArgument;
    case WriteStatus::invalidKeyword:
      return codeKeyword;
    case WriteStatus::tooLarge:
      return codeLength;
    case WriteStatus::ok:
      break;
  }
  return codeGeneral;
}

void setError(tolva_capnp::Error::Builder error, std::uint32_t code, std::string const& message,
              tolva_capnp::ErrorKind kind) {
  error.setCode(code);
  error.setMessage(message);
  error.setCategory("qxsim");
  error.setKind(kind);
  error.setSource("qxsim");
}

// The alternative held in the variant picks the union member; the node's declared type has no
// influence. The branches are constexpr because a setter for one alternative would not compile for
// another.
void writeNodeValue(Value::Builder out, NodeType type, NodeValue const& value) {
  std::visit(
      [&](auto const& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          out.setInt64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.setDouble(v);
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          auto c = out.initComplex();
          c.setReal(v.real());
          c.setImag(v.imag());
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.setString(capnp::Text::Reader(v.data(), v.size()));
        } else if constexpr (std::is_same_v<V, Bytes>) {
          // The string is allocated in the message at its final size and filled in place, so the
          // bytes may hold zeros. The copy is skipped when empty because data() may then be null,
          // which memcpy does not allow.
          auto t = out.initString(static_cast<unsigned>(v.size()));
          if (!v.empty()) std::memcpy(t.begin(), v.data(), v.size());
        } else if constexpr (std::is_same_v<V, VectorValue>) {
          auto d = out.initVectorData();
          d.setValueType(vectorValueType);
          d.setVectorElementType(static_cast<std::uint8_t>(v.elementType));
          // The bytes are copied into the message, so the node value need not outlive the call.
          d.setData(kj::arrayPtr(v.bytes.data(), v.bytes.size()));
        } else {
          out.initNone();
        }
      },
      value);
  (void)type;
}

void writeSnapshot(AnnotatedValue::Builder out, NodeSnapshot const& node) {
  out.getMetadata().setPath(node.path);
  out.getMetadata().setTimestamp(node.timestamp);
  writeNodeValue(out.initValue(), node.type, node.value);
}

// The node type matters for vector members only. Scalars and strings come back as the alternative
// the client sent, even if the node holds another kind, so a mismatch is not detected here.
std::optional<NodeValue> readValue(Value::Reader value, NodeType type) {
  switch (value.which()) {
    case Value::INT64:
      return NodeValue(std::int64_t(value.getInt64()));
    case Value::DOUBLE:
      return NodeValue(value.getDouble());
    case Value::COMPLEX:
      return NodeValue(std::complex<double>(value.getComplex().getReal(), value.getComplex().getImag()));
    case Value::STRING:
      return NodeValue(text(value.getString()));
    case Value::VECTOR_DATA: {
      auto const d = value.getVectorData();
      auto const data = d.getData();
      if (type == NodeType::vector) {
        VectorValue v;
        v.elementType = static_cast<QXVectorElementType_enum>(d.getVectorElementType());
        v.bytes.assign(data.begin(), data.end());
        return NodeValue(std::move(v));
      }
      // A node that is not a vector takes vector data only as plain bytes, marked by element type
      // 0; other element types yield nothing.
      if (d.getVectorElementType() != 0) return std::nullopt;
      return NodeValue(Bytes(data.begin(), data.end()));
    }
    case Value::LARGE_VECTOR_DATA: {
      auto const d = value.getLargeVectorData();
      VectorValue v;
      v.elementType = static_cast<QXVectorElementType_enum>(d.getVectorElementType());
      // Segments are joined in message order into one buffer: segments of 4 and 3 bytes give a
      // vector of 7.
      for (auto const segment : d.getDataSegments()) v.bytes.insert(v.bytes.end(), segment.begin(), segment.end());
      if (type != NodeType::vector) return std::nullopt;
      return NodeValue(std::move(v));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tolva::sim::kernel
