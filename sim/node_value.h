#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tolva/qx_types.h"

namespace tolva::sim {

// What a node holds. Sample streams hold nothing between samples: their data
// only travels through the stream sinks.
enum class NodeType : std::uint8_t {
  int64,
  real,
  complex,
  string,
  bytes,
  vector,
  demodSample,
  scopeWave,
  counterSample,
  triggerSample,
  impedanceSample,
  auxinSample,
  dioSample,
  pidErrorSample,  // the error of a PID: (timestamp, double) records
};

// The access a node grants, as the listings report it.
enum NodeProp : std::uint32_t {
  propRead = 1,
  propWrite = 2,
  propSetting = 4,
  propStream = 8,
};

struct VectorValue {
  QXVectorElementType_enum elementType = QX_VECTOR_ELEMENT_TYPE_UINT8;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(VectorValue const&, VectorValue const&) = default;
};

// A string node's text and a byte node's bytes are kept apart so that the
// protocol servers can answer with the kind the node has.
using Bytes = std::vector<std::uint8_t>;
using NodeValue = std::variant<std::monostate, std::int64_t, double, std::complex<double>, std::string, Bytes, VectorValue>;

bool isStreamType(NodeType type);
// "Integer (64 bit)", "Double", ... as the JSON listing names the type.
char const* typeName(NodeType type);
// "Read, Write, Setting" and the like.
std::string propertiesText(std::uint32_t props);

}  // namespace tolva::sim
