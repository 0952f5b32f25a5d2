/*
 * Builds message payloads by hand and checks what the decoders make of them. A payload passes
 * through message() into a raw sequence, which getErrorInformation reads or
 * ApiDeserializer::fillEvent unpacks into a QXEvent; nack codes are mapped directly. Tests that
 * call fillEvent several times reuse one event, so each check must follow the call it belongs to.
 * Malformed input has to surface as an exception, while a failed vector read arrives as a flag
 * plus a log entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/to_qx_result.h"
#include "binmsg/api_deserializer.h"
#include "scripted_peer.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::Payload;

std::string const corrupted =
    "Corrupted data detected in the communication between an API session and the data server.";

// The sequence points into the payload, so the payload must outlive it. A temporary passed within
// the same full expression as the decoding call lasts long enough. Empty payloads give a null
// start.
SessionRawSequence message(std::uint16_t type, std::vector<std::uint8_t> const& payload) {
  return SessionRawSequence(messageType(type), static_cast<std::uint32_t>(payload.size()), 0,
                            payload.empty() ? nullptr : payload.data(), "", 0, 0, 0);
}

std::unique_ptr<QXEvent> newEvent() {
  auto event = std::make_unique<QXEvent>();
  // Zeroed so that a field the decoder leaves untouched reads as zero or null instead of stale
  // memory.
  std::memset(event.get(), 0, sizeof(QXEvent));
  return event;
}

template <class T>
T at(QXEvent const& event, std::size_t offset) {
  T value;
  std::memcpy(&value, event.data + offset, sizeof(T));
  return value;
}

// A vector frame: timestamp, frame size, the 32-byte header, the data.
Payload vectorFrame(std::uint32_t blocks, std::uint32_t block, std::uint32_t elementType, std::uint32_t vectorBytes,
                    std::uint32_t offsetWords, std::vector<std::uint8_t> const& data) {
  Payload p = testing::valuePayload(QXVT_VECTOR_DATA, 1, "/dev1/v");
  // The frame size counts the eight 32-bit header words plus the data and is sent in 16 bits, so
  // data beyond 65503 bytes would wrap it. The closing 5 comes back as extraHeaderInfo.
  p.put(std::uint64_t{77}).put(static_cast<std::uint16_t>(32 + data.size()));
  p.put(blocks).put(block).put(elementType).put(vectorBytes).put(std::uint32_t{0}).put(offsetWords);
  p.put(std::uint32_t{0}).put(std::uint32_t{5});
  return p.raw(data);
}

TEST(ErrorReplies, CodeAndOptionalText) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::optional<std::string> text;
  };
  // The text length may be missing, zero or positive. The first two both yield nullopt, so a zero
  // length never becomes an empty string.
  for (auto const& c : {Case{Payload().put(std::uint16_t{0x8010}), std::nullopt},
                        Case{Payload().put(std::uint16_t{0x8010}).put(std::uint32_t{0}), std::nullopt},
                        Case{Payload().put(std::uint16_t{0x8010}).put(std::uint32_t{3}).raw("bad"), "bad"}}) {
    auto const m = message(16, c.payload);
    auto const info = getErrorInformation(m);
    EXPECT_EQ(info.code, 0x8010);
    EXPECT_EQ(info.text, c.text);
  }
  // Announces 10 text bytes but carries 3; decoding must throw, not read past the payload.
  Payload const overlong = Payload().put(std::uint16_t{1}).put(std::uint32_t{10}).raw("abc");
  EXPECT_THROW(getErrorInformation(message(16, overlong)), Exception);
}

TEST(ValueMessages, RecordsAreCopiedWithCountAndPathAsSent) {
  auto event = newEvent();
  Payload const p = testing::valuePayload(QXVT_INTEGER_DATA, 3, "/dev1/Lower")
                        .put(std::int64_t{-1})
                        .put(std::int64_t{2})
                        .put(std::int64_t{3});
  ApiDeserializer::fillEvent(message(15, p), *event);
  EXPECT_EQ(event->valueType, QXVT_INTEGER_DATA);
  EXPECT_EQ(event->count, 3u);
  EXPECT_STREQ(event->path, "/dev1/Lower");
  EXPECT_EQ(event->value.integerData[0], -1);
  EXPECT_EQ(event->value.integerData[2], 3);
}

TEST(ValueMessages, CountBeyondTheRecordsThatArrivedIsCorruptedData) {
  auto event = newEvent();
  // Four 64-bit integers need 32 bytes and only 24 arrive, so the count sent can't be trusted to
  // bound the copy.
  Payload const p = testing::valuePayload(QXVT_INTEGER_DATA, 4, "/dev1/x").raw(std::vector<std::uint8_t>(24, 1));
  try {
    ApiDeserializer::fillEvent(message(15, p), *event);
    FAIL();
  } catch (Exception const& e) {
    EXPECT_EQ(e.what(), corrupted);
  }
  // A byte array whose length runs past the message: the same.
  Payload const bytes = testing::valuePayload(QXVT_BYTE_ARRAY, 1, "/x").put(std::uint32_t{100}).raw("abc");
  EXPECT_THROW(ApiDeserializer::fillEvent(message(15, bytes), *event), Exception);
}

TEST(ValueMessages, RefusedShapes) {
  auto event = newEvent();
  EXPECT_THROW(ApiDeserializer::fillEvent(message(6, Payload().put(std::uint32_t{1})), *event), Exception);
  // With a count of 0 no record can be missing, which leaves the 256-character path as the only
  // reason to refuse.
  Payload const longPath = testing::valuePayload(QXVT_DOUBLE_DATA, 0, std::string(256, 'a'));
  try {
    ApiDeserializer::fillEvent(message(15, longPath), *event);
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "The node path contained in the message sequence is too large.");
  }
  // Written field by field so that the path length, 10, can exceed the two bytes that follow it.
  Payload const truncatedPath = Payload().put(std::uint16_t{1}).put(std::uint32_t{0}).put(std::uint16_t{10}).raw("ab");
  EXPECT_THROW(ApiDeserializer::fillEvent(message(15, truncatedPath), *event), Exception);
}

TEST(VectorFrames, BlockCountsAndFlags) {
  auto event = newEvent();
  // 1000 data bytes of float64 at 250 words into a vector of 1500 bytes:
  // everything is copied, but only the vector's remaining 500 bytes count.
  ApiDeserializer::fillEvent(
      message(15, vectorFrame(5, 4, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 1500, 250, std::vector<std::uint8_t>(1000, 1))),
      *event);
  // Offsets count 4-byte words: 250 words are 1000 bytes, or 125 doubles. The vector's 1500 bytes
  // hold 187 whole doubles, and the 500 bytes left after the offset hold 62. Block 4 of 5 is the
  // last because blocks count from 0.
  auto const& v = *event->value.vectorData;
  EXPECT_EQ(v.timestamp, 77u);
  EXPECT_EQ(v.blockElements, 62u);
  EXPECT_EQ(v.totalElements, 187u);
  EXPECT_EQ(v.blockOffset, 125u);
  EXPECT_EQ(v.flags, QX_VECTOR_LAST_FRAME);
  EXPECT_EQ(v.extraHeaderInfo, 5u);
  // Vector data starts at byte 296 of event.data, so this is the last of the 1000 copied bytes.
  EXPECT_EQ(event->data[296 + 999], 1);

  ApiDeserializer::fillEvent(
      message(15, vectorFrame(5, 3, QX_VECTOR_ELEMENT_TYPE_UINT8, 100, 0, std::vector<std::uint8_t>(10))), *event);
  EXPECT_EQ(event->value.vectorData->flags, 0);
  // A block that starts beyond its vector holds no element (no wrap-round).
  ApiDeserializer::fillEvent(
      message(15, vectorFrame(1, 0, QX_VECTOR_ELEMENT_TYPE_UINT8, 100, 50, std::vector<std::uint8_t>(10))), *event);
  // 50 words are 200 bytes, past the 100-byte vector; an unsigned 100 - 200 would give a huge
  // count.
  EXPECT_EQ(event->value.vectorData->blockElements, 0u);
  EXPECT_THROW(ApiDeserializer::fillEvent(message(15, vectorFrame(1, 0, 42, 10, 0, std::vector<std::uint8_t>(10))),
                                          *event),
               ApiLengthException);
}

TEST(VectorFrames, ErrorFramesAndTextFrames) {
  testing::LogCapture log;
  auto event = newEvent();
  // An error frame has no 32-byte header: its size is 4, covering just the two 16-bit values after
  // it.
  Payload errorFrame = testing::valuePayload(QXVT_VECTOR_DATA, 1, "/v");
  errorFrame.put(std::uint64_t{1}).put(std::uint16_t{4}).put(std::uint16_t{3}).put(std::uint16_t{0});
  ApiDeserializer::fillEvent(message(15, errorFrame), *event);
  EXPECT_EQ(event->value.vectorData->flags, QX_VECTOR_TRANSFER_FAILED);
  EXPECT_EQ(event->value.vectorData->blockElements, 0u);
  std::string const text = "ab\0defghij";
  ApiDeserializer::fillEvent(message(15, vectorFrame(1, 0, QX_VECTOR_ELEMENT_TYPE_ASCIIZ, 10, 0,
                                                     std::vector<std::uint8_t>(text.begin(), text.begin() + 10))),
                             *event);
  EXPECT_EQ(event->value.vectorData->blockElements, 10u);
  EXPECT_EQ(event->data[296 + 10], 0);
  auto const messages = log.messages();
  // rfind with position 0 matches only at the start of a message, so text after the prefix may
  // vary.
  auto const has = [&](std::string const& prefix) {
    return std::any_of(messages.begin(), messages.end(), [&](auto const& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("Error on vector read: Requested block address belongs to an aperture, but the offset+length"));
  EXPECT_TRUE(has("Vector frame of type ASCIIZ contains null-characters (/dev1/v). The number of vector elements (10) "
                  "does not match the string length (2)."));
}

TEST(NackCodes, MapToResultCodes) {
  EXPECT_EQ(toQxResult(qxcom::Nack{0}), QX_NACK_NONE);
  EXPECT_EQ(toQxResult(qxcom::Nack{21}), QX_NACK_DEVICE_BUSY);
  EXPECT_EQ(toQxResult(qxcom::Nack{22}), QX_ERROR_SERVER_INTERNAL);
  // The two highest 16-bit codes have results of their own, so the fallback that catches 22 must
  // not swallow them.
  EXPECT_EQ(toQxResult(qxcom::Nack{0xFFFE}), QX_NACK_TOO_MANY_BLOCKS);
  EXPECT_EQ(toQxResult(qxcom::Nack{0xFFFF}), QX_NACK_NO_PAYLOAD);
}

}  // namespace
}  // namespace tolva
