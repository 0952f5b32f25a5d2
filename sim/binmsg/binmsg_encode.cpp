/*
 * Serialises node values and stream batches into the blocks of the binary message protocol. Each
 * block is opened by beginValue, which writes the value header, then filled field by field and
 * closed with end, so the order of the put calls is the wire layout. Single values go through
 * putNodeValue, which hands vectors on to putVectorFrames; demodulator records take the same
 * vector path. Plain samples are copied as they are, while scope shots are interleaved and cut
 * into frames first.
 */
#include "sim/binmsg/binmsg_encode.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "base/errors/assertion.h"
#include "sim/kernel/demod_records.h"
#include "sim/scope_shot.h"
#include "tolva/qx_records.h"

namespace tolva::sim::binmsg {

namespace {

// Leaves the block open: the caller has to write exactly the payload that valueType and count
// announce and then call end.
void beginValue(BlockWriter& out, std::uint16_t reference, std::uint16_t valueType, std::uint32_t count,
                std::string_view path) {
  out.begin(valueMsg, reference);
  out.put(valueType);
  out.put(count);
  out.putString(path);
}

// A byte string as QXByteArray lays it out: the length, the bytes, a NUL.
void putByteString(BlockWriter& out, std::uint16_t reference, std::string_view path, void const* data,
                   std::size_t size, std::uint64_t timestamp, bool timestamped) {
  // The count is 1 however long the string is, since the length follows as a field of its own. It
  // leaves out the closing NUL: "abc" goes out as 3 and then four bytes.
  beginValue(out, reference, timestamped ? QXVT_BYTE_ARRAY_TS : QXVT_BYTE_ARRAY, 1, path);
  if (timestamped) out.put(timestamp);
  out.put(static_cast<std::uint32_t>(size));
  out.putBytes(data, size);
  out.put(std::uint8_t{0});
  out.end();
}

// Maps a streamed node type to its wire type. QXVT_NONE marks types that do not travel as sample
// records, which putSamples then skips. PID errors have no record type of their own here and go
// out as timestamped doubles.
std::uint16_t sampleValueType(NodeType type) {
  switch (type) {
    case NodeType::demodSample: return QXVT_DEMOD_SAMPLE;
    case NodeType::counterSample: return QXVT_CNT_SAMPLE;
    case NodeType::triggerSample: return QXVT_TRIG_SAMPLE;
    case NodeType::impedanceSample: return QXVT_IMPEDANCE_SAMPLE;
    case NodeType::auxinSample: return QXVT_AUXIN_SAMPLE;
    case NodeType::dioSample: return QXVT_DIO_SAMPLE;
    case NodeType::pidErrorSample: return QXVT_DOUBLE_DATA_TS;
    case NodeType::int64:
    case NodeType::real:
    case NodeType::complex:
    case NodeType::string:
    case NodeType::bytes:
    case NodeType::vector:
    case NodeType::scopeWave: return QXVT_NONE;
  }
  TOLVA_UNREACHABLE("a node holds one of the node types");
}

}  // namespace

// Returns the number of blocks written, which is 0 for a node without a value and can exceed 1
// only for a vector.
std::uint32_t putNodeValue(BlockWriter& out, std::uint16_t reference, std::string_view path, NodeValue const& value,
                           std::uint64_t timestamp, bool timestamped) {
  return std::visit(
      [&](auto const& v) -> std::uint32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          beginValue(out, reference, timestamped ? QXVT_INTEGER_DATA_TS : QXVT_INTEGER_DATA, 1, path);
          if (timestamped) out.put(timestamp);
          out.put(v);
          out.end();
          return 1;
        } else if constexpr (std::is_same_v<T, double>) {
          beginValue(out, reference, timestamped ? QXVT_DOUBLE_DATA_TS : QXVT_DOUBLE_DATA, 1, path);
          if (timestamped) out.put(timestamp);
          out.put(v);
          out.end();
          return 1;
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          // Complex values are always sent with their timestamp, whatever timestamped says; the
          // same holds for vectors.
          beginValue(out, reference, QXVT_COMPLEX_DATA, 1, path);
          out.put(timestamp);
          out.put(v.real());
          out.put(v.imag());
          out.end();
          return 1;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          putByteString(out, reference, path, v.data(), v.size(), timestamp, timestamped);
          return 1;
        } else {
          return putVectorFrames(out, reference, path, v, timestamp);
        }
      },
      value);
}

std::uint32_t putVectorFrames(BlockWriter& out, std::uint16_t reference, std::string_view path,
                              VectorValue const& vector, std::uint64_t timestamp) {
  return putVectorFrames(out, reference, path, VectorFrames{QXVT_VECTOR_DATA, vector.elementType, 0}, vector.bytes,
                         timestamp);
}

std::uint32_t putVectorFrames(BlockWriter& out, std::uint16_t reference, std::string_view path,
                              VectorFrames const& kind, std::span<std::uint8_t const> bytes, std::uint64_t timestamp) {
  auto const size = bytes.size();
  if (size > UINT32_MAX) {
    // Beyond what a frame header can describe: one error frame.
    beginValue(out, reference, kind.valueType, 1, path);
    out.put(timestamp);
    out.put(std::uint16_t{0});
    out.end();
    return 1;
  }
  // Rounds up, and an empty vector still takes one frame, with a size of 0 and no data, so the
  // client sees the value at all.
  auto const blocks = static_cast<std::uint32_t>(std::max<std::size_t>(1, (size + vectorFrameData - 1) / vectorFrameData));
  for (std::uint32_t block = 0; block < blocks; ++block) {
    std::size_t const offset = std::size_t{block} * vectorFrameData;
    std::size_t const n = std::min(vectorFrameData, size - offset);
    beginValue(out, reference, kind.valueType, 1, path);
    out.put(timestamp);
    // Length of the eight 32-bit header fields below plus the data. It is a 16-bit field, so
    // vectorFrameData must not exceed 65503.
    out.put(static_cast<std::uint16_t>(32 + n));
    out.put(blocks);
    out.put(block);
    out.put(static_cast<std::uint32_t>(kind.elementType));
    out.put(static_cast<std::uint32_t>(size));
    out.put(std::uint32_t{0});  // no transfer error
    // The position counts 32-bit words, not bytes: byte offset 4096 goes out as 1024.
    out.put(static_cast<std::uint32_t>(offset / 4));
    out.put(std::uint32_t{0});
    out.put(kind.extraHeaderInfo);
    out.putBytes(bytes.data() + offset, n);
    out.end();
  }
  return blocks;
}

// Each record becomes a vector value of its own with its own timestamp, all under reference 0 and
// the path of the batch.
void putDemodRecords(BlockWriter& out, StreamBatch const& batch) {
  VectorFrames const kind{demodRecordValueType, QX_VECTOR_ELEMENT_TYPE_UINT64, demodRecordExtraHeaderInfo()};
  forEachAppendedDemodRecord(batch.encoded, [&](std::uint64_t timestamp, std::span<std::uint8_t const> record) {
    putVectorFrames(out, 0, batch.path, kind, record, timestamp);
  });
}

void putSamples(BlockWriter& out, StreamBatch const& batch) {
  auto const valueType = sampleValueType(batch.type);
  if (valueType == QXVT_NONE) return;
  // Block header, value type, count, path and the records.
  out.reserve(12 + 2 + 4 + 2 + batch.path.size() + batch.data.size());
  beginValue(out, 0, valueType, batch.count, batch.path);
  // The bytes are copied unchanged, so batch.data must already hold batch.count records in wire
  // layout.
  out.putBytes(batch.data.data(), batch.data.size());
  out.end();
}

void putScopeFrames(BlockWriter& out, StreamBatch const& batch, double clockbase, bool extended) {
  constexpr std::size_t waveHeader = offsetof(QXScopeWave, wave);
  if (batch.data.size() < waveHeader) return;
  QXScopeWave shot;
  // Copies only the fields before the samples; shot.wave stays unset, and the samples are read
  // from batch.data instead.
  std::memcpy(&shot, batch.data.data(), waveHeader);
  std::uint32_t const mask = (shot.channelenable[0] ? 1u : 0u) | (shot.channelenable[1] ? 2u : 0u);
  // With no channel enabled the shot is still handled as one channel, and the mask in the frames
  // stays 0.
  std::uint32_t const channels = mask == 3 ? 2 : 1;
  std::uint64_t const length = shot.totalsamples;
  std::size_t const available = (batch.data.size() - waveHeader) / sizeof(std::int16_t);
  // Drops a shot that is empty, too long or claims more samples than the batch carries. The length
  // limit is tested before the product is formed, and it also keeps the frame count within its
  // 24-bit field.
  if (length == 0 || length > (std::uint64_t{1} << 22) || length * channels > available) return;

  // The channels one after the other in the shot, interleaved in the frames. A shot takes two frames at the
  // least: one frame a shot is how a continuous stream goes out, which the client decodes from the second frame
  // of the same sequence on, so a short shot sent as one frame would never arrive.
  std::uint64_t const total = length * channels;
  auto const frames =
      std::max<std::uint32_t>(2, static_cast<std::uint32_t>((total + scopeFrameSamples - 1) / scopeFrameSamples));
  // Starts at zero, so the rest of the last frame, or a whole second frame of a short shot, is
  // sent as silence.
  std::vector<std::int16_t> samples(std::size_t{frames} * scopeFrameSamples, 0);
  auto const* wave = batch.data.data() + waveHeader;
  for (std::uint64_t i = 0; i < length; ++i) {
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      // With two channels of three samples, A0 A1 A2 B0 B1 B2 becomes A0 B0 A1 B1 A2 B2.
      std::memcpy(&samples[i * channels + ch], wave + (ch * length + i) * sizeof(std::int16_t), sizeof(std::int16_t));
    }
  }

  // The sample interval is 2^rate ticks. The first sample triggers; the
  // frames' last sample (padding included) follows the returned samples per channel.
  auto const [rate, first] = scopeShotTiming(shot);
  std::uint64_t const perChannel = std::uint64_t{frames} * scopeFrameSamples / channels;
  // With first 100, rate 1 and 4 samples per channel, the last sample lies at 100 + (3 << 1) =
  // 106.
  std::uint64_t const lastTS = first + ((perChannel - 1) << rate);
  std::uint64_t const triggerTS = first;
  // Both channels on, trigger enable 1, channel inputs 2 and 3 and trigger input 0 give 0x0327.
  // The low byte travels above the frame count and the high byte above the frame index.
  std::uint32_t const control = mask | (shot.triggerenable & 3u) << 2 | (shot.channelinput[0] & 0xFu) << 4 |
                                (shot.channelinput[1] & 0xFu) << 8 | (shot.triggerinput & 0xFu) << 12;
  std::uint16_t const frameType = extended ? 6 : 2;
  // Must equal the bytes put for each frame ahead of its samples. The extended form adds 24: two
  // doubles, two 16-bit fields and one 32-bit field.
  std::uint16_t const headerBytes = extended ? 76 : 52;
  auto const frameSize = static_cast<std::uint16_t>(headerBytes + scopeFrameSamples * sizeof(std::int16_t));
  std::uint32_t const sequence = shot.sequencenumber & 0xFFFFFFu;

  // The frames go out block by block (whole frames each), a dropped block not at all.
  std::uint32_t const blocks = std::clamp<std::uint32_t>(batch.scopeBlocks, 1, frames);
  std::uint32_t const segments = std::max<std::uint32_t>(batch.scopeSegments, 1);
  for (std::uint32_t block = 0; block < blocks; ++block) {
  // Spreads the frames without gap or overlap: 5 frames in 2 blocks give frames 0 to 1 and 2 to 4.
  std::uint32_t const blockStart = static_cast<std::uint32_t>(std::uint64_t{frames} * block / blocks);
  std::uint32_t const blockEnd = static_cast<std::uint32_t>(std::uint64_t{frames} * (block + 1) / blocks);
  // The other frames keep their index and the full frame count, so the dropped ones show up as a
  // gap.
  if (batch.scopeDroppedBlock == static_cast<std::int64_t>(block)) continue;
  for (std::uint32_t firstFrame = blockStart; firstFrame < blockEnd; firstFrame += scopeFramesPerMessage) {
    std::uint32_t const n = std::min(scopeFramesPerMessage, blockEnd - firstFrame);
    beginValue(out, 0, QXVT_SCOPE_WAVE, n, batch.path);
    out.put(frameType);
    out.put(clockbase);
    out.put(frameSize);
    for (std::uint32_t f = firstFrame; f < firstFrame + n; ++f) {
      out.put(sequence | rate << 24);
      out.put((frames & 0xFFFFFFu) | (control & 0xFFu) << 24);
      out.put((f & 0xFFFFFFu) | (control >> 8) << 24);
      out.put(static_cast<std::uint16_t>(shot.segmentnumber));
      out.put(std::uint16_t{0});  // no missed triggers
      // The trigger timestamp is split: the low half goes here, the high half after the sample
      // fields.
      out.put(static_cast<std::uint32_t>(triggerTS));
      out.put(static_cast<std::uint32_t>(length));
      // The frames carry the full-scale gain; the client divides it by the full scale.
      out.put(shot.channelscaling[0] * 32768.0f);
      out.put(shot.channelscaling[1] * 32768.0f);
      out.put(std::int32_t{0});  // no samples before the trigger
      out.put(scopeFrameSamples / 2);  // data words of two 16-bit samples
      out.put(static_cast<std::uint32_t>(triggerTS >> 32));
      out.put(lastTS);
      if (extended) {
        out.put(0.0);  // channel offsets
        out.put(0.0);
        out.put(static_cast<std::uint16_t>(segments));
        // Carries bits 4 to 6 of each input number, of which control has only the low four: input
        // 0x13 puts 3 there and 1 here.
        std::uint32_t const extension = (shot.channelinput[0] >> 4 & 7u) | (shot.channelinput[1] >> 4 & 7u) << 4 |
                                        (shot.triggerinput >> 4 & 7u) << 8 | (shot.channelbwlimit[0] ? 1u : 0u) << 12 |
                                        (shot.channelbwlimit[1] ? 1u : 0u) << 13;
        out.put(static_cast<std::uint16_t>(extension));
        out.put(std::uint32_t{0});
      }
      // The offset follows the index within the whole shot, so it stays right across messages and
      // dropped blocks.
      out.putBytes(samples.data() + std::size_t{f} * scopeFrameSamples, scopeFrameSamples * sizeof(std::int16_t));
    }
    out.end();
  }
  }
}

void putAsyncReply(BlockWriter& out, std::string_view path, std::uint16_t command, std::uint16_t result,
                   std::uint32_t tag, std::uint64_t timestamp) {
  // The braces zero the fields not assigned below; the record is sent as raw bytes, so they would
  // otherwise carry indeterminate values.
  QXAsyncReply reply{};
  reply.timestamp = timestamp;
  reply.sampletimestamp = timestamp;
  reply.command = command;
  reply.resultcode = result;
  reply.tag = tag;
  beginValue(out, 0, QXVT_ASYNC_REPLY, 1, path);
  out.putBytes(&reply, sizeof reply);
  out.end();
}

}  // namespace tolva::sim::binmsg
