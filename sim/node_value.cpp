/*
 * Turns node types and access bits into the text that the listings show, and tells the stream
 * types from the value types; its functions keep no state.
 */
#include "sim/node_value.h"

namespace tolva::sim {

// Relies on the order of NodeType: demodSample has to stay the first stream kind, with the value
// kinds before it.
bool isStreamType(NodeType type) { return type >= NodeType::demodSample; }

char const* typeName(NodeType type) {
  switch (type) {
    case NodeType::int64: return "Integer (64 bit)";
    case NodeType::real: return "Double";
    case NodeType::complex: return "Complex Double";
    case NodeType::string: return "String";
    case NodeType::bytes: return "Byte Array";
    case NodeType::vector: return "Vector";
    case NodeType::demodSample: return "Demodulator Sample";
    case NodeType::scopeWave: return "Scope Wave";
    case NodeType::counterSample: return "Counter Sample";
    case NodeType::triggerSample: return "Trigger Sample";
    case NodeType::impedanceSample: return "Impedance Sample";
    case NodeType::auxinSample: return "Auxiliary Input Sample";
    case NodeType::dioSample: return "DIO Sample";
    case NodeType::pidErrorSample: return "PID Error Sample";
  }
  return "Unknown";
}

// Bits 1, 2 and 4 together (7) give "Read, Write, Setting"; no bits give an empty string.
std::string propertiesText(std::uint32_t props) {
  std::string out;
  auto add = [&out](char const* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (props & propRead) add("Read");
  if (props & propWrite) add("Write");
  if (props & propSetting) add("Setting");
  if (props & propStream) add("Stream");
  return out;
}

}  // namespace tolva::sim
