#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/element_code.h"
#include "nodes/vector/vector_buffers.h"
#include "nodes/vector/vector_element.h"
#include "nodes/vector/vector_header.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::Contains;

// A frame on the heap with room for `bytes` data bytes, filled with 0, 1, 2, ...
struct Frame {
  std::vector<std::uint8_t> storage;
  QXVectorData& record() { return *reinterpret_cast<QXVectorData*>(storage.data()); }

  Frame(std::uint32_t block, std::uint64_t offset, std::uint32_t elements, std::uint64_t total,
        std::uint8_t type = QXVET_UINT32, std::uint32_t headerInfo = 0, std::uint8_t firstByte = 0)
      : storage(sizeof(QXVectorData) + elements * elementSizeOfCode(type) + 16) {
    auto& r = record();
    r.timestamp = 1000 + block;
    r.blockNumber = block;
    r.blockOffset = offset;
    r.blockElements = elements;
    r.totalElements = total;
    r.elementType = type;
    r.extraHeaderInfo = headerInfo;
    std::size_t const bytes = elements * elementSizeOfCode(type);
    for (std::size_t i = 0; i < bytes; ++i) r.data[i] = static_cast<std::uint8_t>(firstByte + i);
  }
};

TEST(VectorElement, TypesNamesAndVersions) {
  EXPECT_EQ(getElementSize(QXVET_COMPLEX_DOUBLE), 16u);
  EXPECT_EQ(getElementSize(static_cast<QXVectorElementType_enum>(9)), 0u);
  EXPECT_EQ(stringToElementType("double"), QXVET_DOUBLE);
  EXPECT_THROW(stringToElementType("Double"), Exception);
  EXPECT_EQ(elementTypeInfo(QXVET_UINT16), typeid(unsigned short));
  EXPECT_THROW(elementTypeInfo(static_cast<QXVectorElementType_enum>(9)), QXTypeMismatchException);

  EXPECT_EQ(decodeExtraHeaderVersion(0x41), SemVer(2, 1, 0));
  EXPECT_EQ(encodeExtraHeaderVersion(SemVer(2, 1, 7)), 0x41u);
  unsigned const info = (0x41u << 16) | 4u;
  EXPECT_EQ(getExtraHeaderVersion(info), SemVer(2, 1, 0));
  EXPECT_EQ(getExtraHeaderByteSize(info), 16u);
}

TEST(VectorAssembly, SingleFrameWithExtraHeader) {
  CoreVectorData record;
  Frame frame(0, 0, 6, 6, QXVET_UINT32, (0x41u << 16) | 2u);
  EXPECT_TRUE(record.updateFrom(frame.record()));
  EXPECT_EQ(record.flags, 0u);
  EXPECT_EQ(record.rawExtraHeader()->size(), 8u);
  ASSERT_EQ(record.vectorData()->size(), 16u);
  EXPECT_EQ((*record.vectorData())[0], 8u);  // the payload starts behind the header
  EXPECT_EQ(record.getSize(), 4u);
  EXPECT_EQ(record.extraHeaderVersion(), SemVer(2, 1, 0));
  EXPECT_EQ(record.timestamp, 1000u);
  EXPECT_TRUE(record.receivedValidData());
}

TEST(VectorAssembly, ExtraHeaderSpanningFrames) {
  CoreVectorData record;
  Frame first(0, 0, 2, 20, QXVET_UINT32, 16u);  // 64 header bytes, 8 bytes in this frame
  Frame second(1, 2, 18, 20, QXVET_UINT32, 0, 8);
  EXPECT_FALSE(record.updateFrom(first.record()));
  EXPECT_TRUE(record.updateFrom(second.record()));
  EXPECT_EQ(record.rawExtraHeader()->size(), 64u);
  ASSERT_EQ(record.vectorData()->size(), 16u);
  EXPECT_EQ((*record.vectorData())[0], 64u);
}

TEST(VectorAssembly, LostBlocksDropTheTransfer) {
  tolva::testing::LogCapture log;
  CoreVectorData record;
  EXPECT_FALSE(record.updateFrom(Frame(0, 0, 2, 10).record()));
  EXPECT_FALSE(record.updateFrom(Frame(1, 2, 2, 10).record()));
  EXPECT_FALSE(record.updateFrom(Frame(3, 6, 2, 10).record()));
  EXPECT_FALSE(record.updateFrom(Frame(4, 8, 2, 10).record()));
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("Vector transfer: lost block(s) 2 - 2",
                                                     "Vector transfer: skipped block 4 due to previous errors"));
  // A new first frame starts over.
  EXPECT_TRUE(record.updateFrom(Frame(0, 0, 3, 3).record()));
  EXPECT_EQ(record.getSize(), 3u);
}

TEST(VectorAssembly, RefusedFrames) {
  struct Case {
    char const* name;
    std::uint32_t block;
    std::uint8_t type;
    std::uint8_t flags;
    char const* message;
    bool delivered;
  };
  Case const cases[] = {
      {"non-zero first", 1, QXVET_UINT32, 0, "Vector transfer: received non-zero block 1 as the first block", false},
      {"device failure", 0, QXVET_UINT32, 2, "Vector transfer: transfer from device failed with flags 2", true},
      {"element type", 0, 9, 0, "Vector transfer: invalid vector element type 9", false},
      {"element type beyond the enumeration", 0, 200, 0, "Vector transfer: invalid vector element type 200", false},
  };
  for (auto const& c : cases) {
    tolva::testing::LogCapture log;
    CoreVectorData record;
    Frame frame(c.block, c.block == 0 ? 0 : 2, 0, 4, c.type);
    frame.record().flags = c.flags;
    EXPECT_EQ(record.updateFrom(frame.record()), c.delivered) << c.name;
    EXPECT_THAT(log.messages(), Contains(c.message)) << c.name;
    EXPECT_EQ(record.hasTransferError(), c.delivered) << c.name;
  }

  tolva::testing::LogCapture log;
  CoreVectorData record;
  EXPECT_FALSE(record.updateFrom(Frame(0, 0, 5, 4).record()));
  EXPECT_THAT(log.messages(), Contains("Vector transfer: received 5 elements, > 4 expected total elements"));
}

TEST(VectorAssembly, PeerSizesAreNotTrusted) {
  tolva::testing::LogCapture log;
  CoreVectorData record;
  // An extra header longer than the transfer is refused with a clear message.
  EXPECT_FALSE(record.updateFrom(Frame(0, 0, 1, 1, QXVET_UINT32, 4u).record()));
  EXPECT_THAT(log.messages(), Contains(::testing::HasSubstr("is longer than the transfer")));

  // A huge announced total reserves no more than the cap up front: the
  // transfer starts instead of failing to allocate a terabyte.
  Frame huge(0, 0, 1, std::uint64_t{1} << 40, QXVET_UINT8);
  EXPECT_NO_THROW(EXPECT_FALSE(record.updateFrom(huge.record())));
  EXPECT_TRUE(record.assembler().isValid());

  // A frame claiming more elements than an event can carry is dropped.
  Frame lying(0, 0, 1, 2000000, QXVET_UINT32);
  lying.record().blockElements = 2000000;
  EXPECT_FALSE(record.updateFrom(lying.record()));
  EXPECT_FALSE(record.assembler().isValid());
}

TEST(CoreVectorData, CopiesShareBuffers) {
  CoreVectorData const source(std::vector<double>{1.0, 2.0});
  EXPECT_EQ(source.elementType, QXVET_DOUBLE);
  EXPECT_EQ(source.getSize(), 2u);
  CoreVectorData copy(source);
  EXPECT_EQ(copy.vectorData(), source.vectorData());
  CoreVectorData assigned;
  assigned = source;
  EXPECT_EQ(assigned.vectorData(), source.vectorData());
  copy.setVectorData(std::vector<std::uint8_t>(24));
  EXPECT_NE(copy.vectorData(), source.vectorData());
  copy.elementType = QXVET_COMPLEX_DOUBLE;
  EXPECT_EQ(copy.getSize(), 1u);
  copy.elementType = QXVET_ASCIIZ;
  EXPECT_EQ(copy.getSize(), 24u);
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

TEST(VectorHeader, FrameWords) {
  qxcom::VectorHeader header(qxcom::VectorHeader::FrameCount(4), qxcom::VectorHeader::Index(3),
                             qxcom::VectorHeader::Type(QXVET_DOUBLE), qxcom::VectorHeader::TotalByteLength(64),
                             qxcom::VectorHeader::Offset(8));
  EXPECT_TRUE(qxcom::isLastFrame(header));
  EXPECT_EQ(qxcom::getPayloadOffset(header), 32u);
  header.index = 0;
  header.extraHeaderInfo = (0x41u << 16) | 3u;
  EXPECT_FALSE(qxcom::isLastFrame(header));
  EXPECT_EQ(qxcom::getPayloadOffset(header), 44u);
  EXPECT_EQ(qxcom::getExtraHeaderVersion(header), SemVer(2, 1, 0));
  header.frameCount = 0;
  EXPECT_TRUE(qxcom::isLastFrame(header));
  header.extraInfo = 0xAB000102u;
  EXPECT_EQ(qxcom::getExtraInfoType(header), 0xABu);
  EXPECT_EQ(qxcom::getExtraInfoData(header), 0x102u);
}

TEST(CoreVectorData, PayloadAsUnsigned32) {
  using Dispatcher = CoreVectorData::GetVectorDataDispatcher<unsigned int>;
  auto convert = [](CoreVectorData const& record) {
    return dispatchOnVectorType(record.elementType, Dispatcher{record});
  };
  CoreVectorData text(std::vector<std::uint8_t>{0xFF, 0x41});
  text.elementType = QXVET_ASCIIZ;
  EXPECT_EQ(convert(text), (std::vector<unsigned int>{4294967295u, 0x41u}));
  EXPECT_EQ(convert(CoreVectorData(std::vector<double>{2.9, 7.0})), (std::vector<unsigned int>{2, 7}));
  EXPECT_EQ(convert(CoreVectorData(std::vector<std::uint64_t>{0x100000005ull})), (std::vector<unsigned int>{5}));
  EXPECT_TRUE(convert(CoreVectorData(std::vector<std::complex<float>>{{1, 2}})).empty());
  CoreVectorData unknown;
  unknown.elementType = static_cast<QXVectorElementType_enum>(9);
  EXPECT_TRUE(convert(unknown).empty());
}

// Polls that take nothing, until nothing is kept.
void settle() {
  for (int i = 0; i < 4; ++i) VectorBufferScope empty;
}

// A record of `count` uint32 elements whose bytes count up from `firstByte`.
CoreVectorData assemble(std::uint32_t count, std::uint8_t firstByte) {
  CoreVectorData record;
  Frame frame(0, 0, count, count, QXVET_UINT32, 0, firstByte);
  EXPECT_TRUE(record.updateFrom(frame.record()));
  return record;
}

// Payload buffers of a poll's records serve the transfers of the next poll.
TEST(VectorBuffers, RecordsThatDieLeaveTheirPayloadBuffersToTheNextPoll) {
  settle();
  ASSERT_EQ(vectorBufferState().idleBytes, 0u);
  constexpr std::uint32_t elements = 100'000;  // 400 kB of uint32
  {
    // A poll larger than those before keeps what its records took, for the next.
    VectorBufferScope poll;
    assemble(elements, 0);
  }
  EXPECT_EQ(vectorBufferState().idleBuffers, 1u);
  std::uint8_t const* kept = nullptr;
  {
    VectorBufferScope poll;
    auto record = assemble(elements, 0);
    kept = record.vectorData()->data();
    EXPECT_EQ(vectorBufferState().idleBuffers, 0u);
    // A copy shares the buffer: it goes back with the last of them.
    auto copy = std::make_unique<CoreVectorData>(record);
    record = CoreVectorData();
    EXPECT_EQ(vectorBufferState().idleBuffers, 0u);
    copy.reset();
    EXPECT_EQ(vectorBufferState().idleBuffers, 1u);
    // Small payloads go back to the allocator.
    assemble(1000, 0);
    EXPECT_EQ(vectorBufferState().idleBuffers, 1u);
  }
  {
    VectorBufferScope poll;
    // Far smaller transfers leave the kept buffer alone; one of about its
    // size takes it, also when it is a little larger.
    auto const small = assemble(elements / 4, 0);
    EXPECT_NE(small.vectorData()->data(), kept);
    auto const record = assemble(elements + 100, 7);
    ASSERT_EQ(record.vectorData()->data(), kept);
    ASSERT_EQ(record.vectorData()->size(), 4u * (elements + 100));
    for (std::size_t i = 0; i < record.vectorData()->size(); i += 997) {
      ASSERT_EQ((*record.vectorData())[i], static_cast<std::uint8_t>(7 + i)) << i;
    }
  }
  // After polls that took nothing, nothing is kept.
  settle();
  EXPECT_EQ(vectorBufferState().idleBytes, 0u);
}

// What a poll leaves idle goes before what its records have just given back.
TEST(VectorBuffers, APollKeepsTheBuffersItUsedBeforeThoseItLeftIdle) {
  settle();
  ASSERT_EQ(vectorBufferState().idleBytes, 0u);
  {
    VectorBufferScope poll;
    assemble(32'000, 1);  // 128 kB
  }
  std::uint8_t const* large = nullptr;
  {
    // Only a far larger transfer: the smaller buffer stays idle through the poll.
    VectorBufferScope poll;
    large = assemble(100'000, 2).vectorData()->data();  // 400 kB
  }
  auto const state = vectorBufferState();
  EXPECT_EQ(state.idleBuffers, 1u);
  EXPECT_LE(state.idleBytes, state.keepLimit);
  {
    VectorBufferScope poll;
    auto const record = assemble(100'050, 3);
    EXPECT_EQ(record.vectorData()->data(), large);
    EXPECT_EQ((*record.vectorData())[399'999], static_cast<std::uint8_t>(3 + 399'999));
  }
  settle();
  EXPECT_EQ(vectorBufferState().idleBytes, 0u);
}

}  // namespace
}  // namespace tolva
