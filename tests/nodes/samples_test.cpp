/*
 * Checks the sample value types built from the C API's records, the numbering by which
 * `selectSignal` picks one signal out of a sample as a double, and the errors a server reports.
 * Sample tests fill a record or an event, construct the value type from it and compare fields.
 * Error tests either build a `CoreError` from a record with a text of variable length or fill one
 * by hand and raise it. In both groups the edge cases matter most: NaN defaults, embedded NUL
 * bytes, and indices that lie between valid ones.
 */
#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure_of.h"

#include "base/errors/client_exceptions.h"
#include "event_fixture.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;

using testing::failureOf;

TEST(Samples, DefaultsAndConstruction) {
  CoreDemodSample demod;
  EXPECT_TRUE(std::isnan(demod.x));
  EXPECT_EQ(demod.trigger, 0u);
  // Only the real part defaults to NaN, which is enough to make a default value compare unequal to
  // everything.
  EXPECT_TRUE(std::isnan(CoreComplex().real));
  EXPECT_EQ(CoreComplex().imag, 0.0);

  QXDemodSample record{7, 3.0, 4.0, 1e3, 0.5, 1, 2, 0.1, 0.2};
  // The event carries two records and index 1 must pick the second; the first is all zeros, so a
  // wrong index would show.
  auto event = testing::makeEvent("/dev/demods/0/sample", QXVT_DEMOD_SAMPLE, std::vector<QXDemodSample>{{}, record});
  CoreDemodSample const s(*event, 1);
  EXPECT_EQ(s.timestamp, 7u);
  EXPECT_EQ(s.r(), 5.0);
  EXPECT_EQ(s.auxin1, 0.2);
  EXPECT_EQ(s.dio, 1u);

  QXTreeChangeData change{5, 2, "abc", 0};
  CoreTreeChange const c(change);
  EXPECT_EQ(c.name, "abc");
  EXPECT_EQ(c.timestamp, 5u);

  QXAsyncReply reply{1, 2, 5, 0x8000, 9};
  EXPECT_EQ(CoreAsyncReply(reply).resultcode, QX_ERROR_GENERAL);
}

TEST(Samples, EqualityIsIeee) {
  EXPECT_TRUE(CoreDouble(1.5) == 1.5);
  EXPECT_FALSE(CoreDouble() == CoreDouble());
  EXPECT_FALSE(CoreDouble() == std::nan(""));
  // Comparing with a plain value looks at the value alone; the timestamp, 2 here and 9 below,
  // plays no part.
  EXPECT_TRUE(CoreComplex(2, {1.0, -1.0}) == std::complex<double>(1.0, -1.0));
  EXPECT_TRUE(CoreInteger(9, -4) == -4);
}

TEST(Samples, ByteArraysKeepEmbeddedNulBytes) {
  auto event = testing::makeEvent("/dev/x", QXVT_BYTE_ARRAY);
  auto* record = reinterpret_cast<QXByteArray*>(event->data);
  record->length = 3;
  // The literal has 4 bytes with its terminator, but `length` says 3, and the length decides. The
  // expected string needs an explicit length too, or it would end after "a".
  std::memcpy(record->bytes, "a\0b", 4);
  CoreString const s(*record);
  EXPECT_EQ(s.value, std::string("a\0b", 3));
  EXPECT_EQ(s.timestamp, 0u);
}

TEST(SelectSignal, IndexTables) {
  CoreDemodSample demod;
  demod.x = 3;
  demod.y = 4;
  // Indices from 100 on pick trigger bits: 102 reads bit 2, which is set, and 103 reads bit 3,
  // which is not. 118 is different: it returns bits 18 and 19 together as one number, 3.
  demod.trigger = (1u << 18) | (1u << 19) | (1u << 2);
  EXPECT_EQ(selectSignal(demod, 2), 5.0);
  EXPECT_EQ(selectSignal(demod, 102), 1.0);
  EXPECT_EQ(selectSignal(demod, 103), 0.0);
  EXPECT_EQ(selectSignal(demod, 118), 3.0);

  // Samples with a single value ignore the index.
  EXPECT_EQ(selectSignal(CoreDouble(4, 2.5), 0), selectSignal(CoreDouble(4, 2.5), 1000));
  CoreDioSample dio;
  dio.bits = 6;
  EXPECT_EQ(selectSignal(dio, 1000), 6.0);

  CoreCounterSample counter;
  counter.counter = -5;
  // The top bit has to be read as unsigned, otherwise the result would be negative.
  counter.trigger = 0x80000000u;
  EXPECT_EQ(selectSignal(counter, 0), -5.0);
  EXPECT_EQ(selectSignal(counter, 1), 2147483648.0);

  CoreTriggerSample trig;
  // 0x8 is bit 3, found at 110 + 3; 0x80 is bit 7, found at 120 + 7.
  trig.awgtrigger = 0x8;
  trig.missedtriggers = 0x80;
  EXPECT_EQ(selectSignal(trig, 113), 1.0);
  EXPECT_EQ(selectSignal(trig, 112), 0.0);
  EXPECT_EQ(selectSignal(trig, 127), 1.0);

  EXPECT_DOUBLE_EQ(selectSignal(CoreComplex(0, {-1.0, 0.0}), 3), std::numbers::pi);
  // A string has no numeric signal and yields NaN instead of an exception.
  EXPECT_TRUE(std::isnan(selectSignal(CoreString("x"), 0)));
}

TEST(SelectSignal, UnknownIndicesFailWithTheirNumber) {
  CoreDemodSample demod;
  EXPECT_EQ(failureOf([&] { selectSignal(demod, 10); }), "Illegal signal index 10.");
  for (std::uint64_t index = 10; index < 100; ++index) {
    EXPECT_THROW(selectSignal(demod, index), QXAPIException) << index;
  }
  EXPECT_EQ(failureOf([] { selectSignal(CoreAuxInSample(), 2); }), "Illegal signal index 2.");
  // 114 and 128 come right after the valid 113 and 127, so they test the upper ends of those bit
  // groups.
  for (std::uint64_t index : {108, 114, 128, 3}) {
    EXPECT_THROW(selectSignal(CoreTriggerSample(), index), QXAPIException) << index;
  }
  EXPECT_THROW(selectSignal(CoreComplex(), 4), QXAPIException);
  EXPECT_THROW(selectSignal(CoreImpedanceSample(), 119), QXAPIException);
}

// The message lies behind the fixed part of the record, so the whole record exists only in
// `storage`. The returned copy covers just sizeof(QXError); callers that need the full text read
// it from `storage`, which must outlive that use.
QXError errorRecord(char const* path, char const* category, std::uint32_t code, std::uint32_t kind,
                    std::string const& message, std::vector<unsigned char>& storage) {
  // Zeroing first matters for the strncpy calls: they copy at most size - 1 characters, and the
  // last byte stays 0 as terminator.
  storage.assign(sizeof(QXError) + message.size() + 1, 0);
  auto* record = reinterpret_cast<QXError*>(storage.data());
  record->timestamp = 11;
  std::strncpy(record->path, path, sizeof(record->path) - 1);
  std::strncpy(record->category, category, sizeof(record->category) - 1);
  record->code = code;
  record->kind = kind;
  record->message.length = static_cast<std::uint32_t>(message.size());
  std::memcpy(record->message.bytes, message.data(), message.size());
  return *record;
}

TEST(CoreError, BuiltFromItsRecord) {
  std::vector<unsigned char> storage;
  // The path comes back in lower case, and kind 42, which names no known kind, becomes `unknown`
  // rather than being cast through.
  errorRecord("/DEV1/Demods/0", "qx:kernel", 7, 42, std::string("bad\0thing", 9), storage);
  CoreError const error(*reinterpret_cast<QXError const*>(storage.data()));
  EXPECT_EQ(error.timestamp, 11u);
  EXPECT_EQ(error.path, "/dev1/demods/0");
  EXPECT_EQ(error.error.category, "qx:kernel");
  EXPECT_EQ(error.error.message, std::string("bad\0thing", 9));
  EXPECT_EQ(error.error.kind, ErrorKind::unknown);
}

TEST(CoreError, RaisedWithTheCodeOfItsCategoryOrKind) {
  struct Case {
    char const* path;
    char const* category;
    std::uint32_t code;
    ErrorKind kind;
    QXResult_enum expected;
    char const* text;
  };
  // In category "qx:api" the code itself is the result: 0x8005, printed as 32773, wins over the
  // kind. In the other category shown the kind decides and code 3 appears only in the text;
  // `unavailable` falls back to the general error.
  Case const cases[] = {
      {"/dev1/x", "qx:api", 0x8005, ErrorKind::internal, QX_ERROR_MUTEX_LOCK, "Error in '/dev1/x': boom (qx:api:32773)"},
      {"", "qx:kernel", 3, ErrorKind::timeout, QX_ERROR_TIMEOUT, "boom (qx:kernel:3)"},
      {"", "qx:kernel", 3, ErrorKind::badRequest, QX_ERROR_INVALID_ARGUMENT, "boom (qx:kernel:3)"},
      {"", "qx:kernel", 3, ErrorKind::unavailable, QX_ERROR_GENERAL, "boom (qx:kernel:3)"},
  };
  for (auto const& c : cases) {
    CoreError error;
    error.path = c.path;
    error.error = RemoteErrorCode{c.category, c.code, "boom", c.kind};
    try {
      error.raiseError();
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (ApiServerException const& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(c.expected)) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace tolva
