#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/binmsg/binmsg_wire.h"
#include "sim/node_value.h"
#include "sim/stream_sink.h"
#include "tolva/qx_records.h"

// The payloads the server sends: node values in the layouts of the API
// records, vectors as frames, sample batches as they come from the streams,
// and scope shots as frames of samples.
namespace tolva::sim::binmsg {

// Data bytes per vector frame: a multiple of every element size and of the
// 32-bit word in which frames give their offsets.
constexpr std::size_t vectorFrameData = 65472;
// Samples per scope frame and frames per message.
constexpr std::uint32_t scopeFrameSamples = 2048;
constexpr std::uint32_t scopeFramesPerMessage = 32;

// Appends the value messages of one node's value: one for a number, a
// complex value or a byte string, one per frame for a vector. `timestamped`
// picks the stamped value types (32, 33, 38) over the plain ones (1, 2, 7);
// complex values are always stamped (34). Returns the number of messages;
// 0 when the node holds no value (a sample stream, a branch).
std::uint32_t putNodeValue(BlockWriter& out, std::uint16_t reference, std::string_view path, NodeValue const& value,
                           std::uint64_t timestamp, bool timestamped);

// A vector as frames: a 42-byte header after the path, then up to
// vectorFrameData bytes; an empty vector is one frame without data.
std::uint32_t putVectorFrames(BlockWriter& out, std::uint16_t reference, std::string_view path,
                              VectorValue const& vector, std::uint64_t timestamp);

// What a vector's frames say of it besides its bytes.
struct VectorFrames {
  std::uint16_t valueType = QXVT_VECTOR_DATA;
  QXVectorElementType_enum elementType = QX_VECTOR_ELEMENT_TYPE_UINT8;
  std::uint32_t extraHeaderInfo = 0;
};
std::uint32_t putVectorFrames(BlockWriter& out, std::uint16_t reference, std::string_view path,
                              VectorFrames const& kind, std::span<std::uint8_t const> bytes, std::uint64_t timestamp);

// The demodulator records a batch comes encoded as (StreamBatch::encoded),
// each as the frames of one vector of value type 72, stamped with its first
// sample's time.
void putDemodRecords(BlockWriter& out, StreamBatch const& batch);

// A batch of streamed sample records as one reference-0 value message. The
// records are sent as the stream packed them; value type by the node's kind.
void putSamples(BlockWriter& out, StreamBatch const& batch);

// A scope shot (one QXScopeWave header and the int16 samples of each enabled
// channel in turn) as frames of interleaved 16-bit samples, two frames at the
// least, at most scopeFramesPerMessage frames per message. `extended` uses the
// 76-byte header with channel offsets and input extensions, else the 52-byte one.
// `clockbase` is the device's. A batch too short for its header sends nothing.
void putScopeFrames(BlockWriter& out, StreamBatch const& batch, double clockbase, bool extended);

// One value message of value type 50 answering an asynchronous request.
void putAsyncReply(BlockWriter& out, std::string_view path, std::uint16_t command, std::uint16_t result,
                   std::uint32_t tag, std::uint64_t timestamp);

}  // namespace tolva::sim::binmsg
