/*
 * Pins the byte layout of the record structs and the helpers that read and write a QXEvent in
 * place. Events come from makeEvent, and the tests then set count, valueType or path directly to
 * reach the edges. Capacity follows from the layout: 4194576 bytes with data at offset 272 leave
 * 4194304 bytes for records.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/errors/exception.h"
#include "event_fixture.h"
#include "nodes/event/event_access.h"
#include "tolva/qx_records.h"

namespace tolva {
namespace {

TEST(Records, LayoutsThatCallersAndPeersRelyOn) {
  EXPECT_EQ(sizeof(QXEvent), 4194576u);
  EXPECT_EQ(offsetof(QXEvent, data), 272u);
  EXPECT_EQ(sizeof(QXTrigSample), 40u);
  EXPECT_EQ(offsetof(QXError, message), 288u);
  EXPECT_EQ(offsetof(QXError, message.bytes), 292u);
  EXPECT_EQ(sizeof(QXChunkHeader), 184u);
  EXPECT_EQ(sizeof(QXDemodSample), 64u);
  EXPECT_EQ(sizeof(QXImpedanceSample), 80u);
}

TEST(EventAccess, FreeSpaceFollowsTheCapacityRule) {
  auto event = testing::makeEvent("/dev/x", QXVT_TRIG_SAMPLE);
  event->value.untyped = nullptr;

  // A null value pointer is aimed at the event's own data area. 4194304 / 40 gives 104857 whole
  // records, with 24 bytes left over.
  auto room = freeSpace<QXTrigSample>(*event);
  EXPECT_EQ(event->value.untyped, static_cast<void*>(event->data));
  EXPECT_EQ(room.size(), 104857u);
  EXPECT_EQ(static_cast<void*>(room.data()), static_cast<void*>(event->data));

  event->count = 104857;
  room = freeSpace<QXTrigSample>(*event);
  EXPECT_EQ(room.size(), 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(room.data()), event->data + 104857 * 40);

  // One record too many yields a null span, while an exactly full event yields an empty span
  // pointing just past its last record.
  event->count = 104858;
  room = freeSpace<QXTrigSample>(*event);
  EXPECT_EQ(room.data(), nullptr);
  EXPECT_EQ(room.size(), 0u);

  event->count = 3;
  EXPECT_EQ(freeSpace<QXDoubleDataTS>(*event).size(), 262144u - 3);
  EXPECT_EQ(freeSpace<QXComplexData>(*event).size(), 174762u - 3);
}

TEST(EventAccess, PathsAreStoredLowerCasedAndCut) {
  auto event = testing::makeEvent("", QXVT_DOUBLE_DATA);
  setPath(*event, "/DEV123/Demods/0/Sample");
  EXPECT_EQ(getPath(*event), "/dev123/demods/0/sample");

  std::string const longest(255, 'a');
  setPath(*event, longest);
  EXPECT_EQ(getPath(*event), longest);
  setPath(*event, std::string(300, 'B'));
  EXPECT_EQ(getPath(*event), std::string(255, 'b'));

  // Writing path directly bypasses the lower-casing in setPath, so getPath returns the stored case
  // and getPathLower folds it on reading.
  std::strcpy(event->path, "/DEV1/X");
  EXPECT_EQ(getPath(*event), "/DEV1/X");
  EXPECT_EQ(getPathLower(*event), "/dev1/x");
}

TEST(EventAccess, ValidityAndReset) {
  auto event = testing::makeEvent("/dev/x", QXVT_DOUBLE_DATA, std::vector<double>{1.0, 2.0});
  EXPECT_TRUE(isValid(*event));
  event->valueType = 0;
  EXPECT_FALSE(isValid(*event));
  event->valueType = QXVT_DOUBLE_DATA;
  event->count = 0;
  EXPECT_FALSE(isValid(*event));

  // The count is restored first so that the invalid result comes from resetEvent alone.
  event->count = 2;
  resetEvent(*event);
  EXPECT_FALSE(isValid(*event));
  EXPECT_EQ(getPath(*event), "");
  EXPECT_EQ(reinterpret_cast<double const*>(event->data)[1], 2.0);  // data area untouched
}

TEST(EventAccess, AsyncCommandCodes) {
  EXPECT_TRUE(isValidApiAsyncCommand(ApiAsyncCommand{6}));
  EXPECT_FALSE(isValidApiAsyncCommand(ApiAsyncCommand{7}));
  std::ostringstream out;
  out << ApiAsyncCommand{3};
  EXPECT_EQ(out.str(), "3");
}

TEST(EventAccess, CountsBeyondTheDataAreaAreRefused) {
  auto event = testing::makeEvent("/dev/x", QXVT_DOUBLE_DATA_TS);
  // 262144 records of 16 bytes fill the data area exactly, so the limit is inclusive.
  event->count = 262144;
  EXPECT_NO_THROW(checkEventRecords(*event, sizeof(QXDoubleDataTS)));
  event->count = 262145;
  EXPECT_THROW(checkEventRecords(*event, sizeof(QXDoubleDataTS)), QXAPIException);
  event->count = 0xFFFFFFFF;
  EXPECT_THROW(checkEventRecords(*event, sizeof(QXDemodSample)), QXAPIException);
}

}  // namespace
}  // namespace tolva
