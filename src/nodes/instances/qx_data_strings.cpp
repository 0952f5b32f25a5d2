// Byte-string containers: one value per event, from a byte array (value type 7)
// or a timestamped byte array (any other type). No hole handling.

#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

namespace {

// The record of a byte-array event, its length checked against the data area
// before the caller changes anything.
struct ByteArrayView {
  bool timed = false;
  TickType timestamp = 0;
  char const* bytes = nullptr;
  std::size_t length = 0;
};

ByteArrayView readByteArray(QXEvent const& event) {
  ByteArrayView view;
  if (event.valueType == QXVT_BYTE_ARRAY) {
    QXByteArray const& record = *selectUnionPtr<QXByteArray>(event);
    checkEventBytes(event, offsetof(QXByteArray, bytes) + static_cast<std::size_t>(record.length));
    view.bytes = reinterpret_cast<char const*>(record.bytes);
    view.length = record.length;
  } else {
    QXByteArrayTS const& record = *selectUnionPtr<QXByteArrayTS>(event);
    checkEventBytes(event, offsetof(QXByteArrayTS, bytes) + static_cast<std::size_t>(record.length));
    view.timed = true;
    view.timestamp = record.timestamp;
    view.bytes = reinterpret_cast<char const*>(record.bytes);
    view.length = record.length;
  }
  return view;
}

}  // namespace

template <>
struct SampleTraits<std::string> {
  using Record = QXByteArray;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(std::string const&) { return kNaN; }

  static void appendData(QxData<std::string>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    ByteArrayView const value = readByteArray(event);
    node.setName(path);
    auto& chunk = node.getLastDataChunk();
    chunk.data.emplace_back(value.bytes, value.length);
    if (value.timed) {
      updateLastTimestamp(chunk.continuousTime, value.timestamp);
    }
    node.setLastValue(chunk.data.back());
  }
};

template <>
struct GridTraits<std::string> : NoGrid {};

template <>
struct SampleTraits<CoreString> {
  using Record = QXByteArray;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreString const&) { return kNaN; }

  static void appendData(QxData<CoreString>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    ByteArrayView const value = readByteArray(event);
    node.setName(path);
    auto& chunk = node.getLastDataChunk();
    chunk.data.emplace_back(value.timestamp, std::string(value.bytes, value.length));
    if (value.timed) {
      updateLastTimestamp(chunk.continuousTime, value.timestamp);
    }
    node.setLastValue(chunk.data.back());
  }
};

// Strings are never interpolated or averaged: a cell takes a copy of the last
// value at or before its grid time; where values would be averaged it gets an
// empty text at the grid time; an averaging operation writes nothing.
template <>
struct GridTraits<CoreString> {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;

  static CoreString pick(CoreString const& P, CoreString const&, TickType, TickType, bool) { return P; }
  static void meanStart(CoreString&, CoreString const&) {}
  static void meanAdd(CoreString&, CoreString const&, std::size_t) {}
  static CoreString meanResult(CoreString const&, CoreString const&, CoreString const&, TickType V, TickType) {
    return CoreString(V, std::string());
  }
  static void write(CoreString& cell, CoreString const& x, std::uint32_t, GridOperation op) {
    if (op == GridOperation::replace) {
      cell = x;
    }
  }
  static CoreString holeValue(TickType V) { return CoreString(V, std::string()); }
};

}  // namespace detail

template class QxData<std::string>;
template class QxData<CoreString>;

}  // namespace tolva
