/*
 * Pins down how result codes, error kinds and exceptions translate into one another, and the exact
 * texts they produce. Further tests cover the assertion macros, the rendering of nested
 * exceptions, canonical source names and vector element sizes. Some expected texts contain this
 * file's own path, and two tests compute a line number at a fixed distance from __LINE__, so
 * moving the file or adding lines in between breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/errc.hpp>

#include "base/errors/api_error_code.h"
#include "base/errors/assertion.h"
#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/errors/remote_error_code.h"
#include "base/errors/vector_element_type.h"
#include "base/logging/logger_sinks.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets the tests pass numbers that have no enumerator, such as 0x4004.
QXResult_enum rc(int value) { return static_cast<QXResult_enum>(value); }

TEST(ResultCodes, MessagesOfTheTable) {
  struct Case {
    int code;
    char const* text;
  } const cases[] = {
      {0x0000, "Success (no error)"},
      {0x4003, "Value or node not found"},
      {0x4005, "Keyword could not be resolved"},
      {0x800D, "Command timed out"},
      {0x801A, "Data type mismatch. Trying to get data from a poll event with wrong target data type"},
      {0x8020, "Attempt to get a write-only node"},
      {0x9015, "The device is busy processing the current request"},
      {0x9102, "Too many pending downstream blocks - should not result in error, please report"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(getApiErrorMessage(rc(c.code)), c.text) << std::hex << c.code;
  }
}

TEST(ResultCodes, EveryCodeOfTheRangesHasItsOwnText) {
  auto const hasText = [](int code) { return getApiErrorMessage(rc(code)) != "Unknown error code"; };
  int known = 0;
  for (int code = 0; code <= 0x9200; ++code) known += hasText(code) ? 1 : 0;
  // The ranges checked below give 5 + 33 + 22 codes, and success makes 61. The other two lie
  // outside them, 0x9102 being one. The total catches a text added or lost anywhere up to 0x9200.
  EXPECT_EQ(known, 63);
  for (int code = 0x4000; code <= 0x4005; ++code) EXPECT_EQ(hasText(code), code != 0x4004) << code;
  for (int code = 0x8000; code <= 0x8020; ++code) EXPECT_TRUE(hasText(code)) << code;
  for (int code = 0x9000; code <= 0x9015; ++code) EXPECT_TRUE(hasText(code)) << code;
}

TEST(ResultCodes, UnknownCodesGiveFallback) {
  // A gap inside a range, the first number after two of the ranges, a negative number and a small
  // positive one.
  for (int code : {0x4004, 0x8021, 0x9016, -1, 1}) {
    EXPECT_EQ(getApiErrorMessage(rc(code)), "Unknown error code") << code;
  }
}

TEST(ResultCodes, ErrorBase) {
  EXPECT_EQ(getApiErrorBase(rc(0)), 0);
  // The base depends on the range and not on the table of texts: 0x4004 has no text but still
  // belongs to 0x4000.
  EXPECT_EQ(getApiErrorBase(rc(0x4004)), 0x4000);
  EXPECT_EQ(getApiErrorBase(rc(0x4005)), 0x4000);
  // Everything else that is not zero falls to 0x8000, including 0x9000, which has a text, and 1,
  // which has none.
  for (int code : {0x4006, 0x8021, 0x9000, 1}) EXPECT_EQ(getApiErrorBase(rc(code)), 0x8000) << code;
}

TEST(ResultCodes, CategoryAndKinds) {
  auto const timeout = make_error_code(QX_ERROR_TIMEOUT);
  EXPECT_STREQ(timeout.category().name(), "qx:api");
  EXPECT_EQ(timeout.message(), "Command timed out");
  EXPECT_TRUE(isApiError(timeout));
  // Warnings count as failures too, so a plain test of the code does not tell them from errors.
  EXPECT_TRUE(make_error_code(QX_WARNING_GENERAL).failed());

  // Having a text does not imply having a kind: 0x4001 and 0x9000 both have one, yet their kind is
  // unknown.
  struct Case {
    int code;
    ErrorKind kind;
  } const cases[] = {
      {0, ErrorKind::ok},           {0x4003, ErrorKind::notFound},    {0x4005, ErrorKind::badRequest},
      {0x8020, ErrorKind::badRequest}, {0x8012, ErrorKind::internal}, {0x800D, ErrorKind::timeout},
      {0x8017, ErrorKind::unknown}, {0x801B, ErrorKind::unavailable}, {0x801D, ErrorKind::overwhelmed},
      {0x8021, ErrorKind::unknown}, {0x9000, ErrorKind::unknown},     {0x4001, ErrorKind::unknown},
  };
  for (auto const& c : cases) EXPECT_EQ(getKind(make_error_code(rc(c.code))), c.kind) << std::hex << c.code;

  // A code of another category is not an API error, and its kind stays unknown even where the
  // meaning is clear.
  auto const refused = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
  EXPECT_FALSE(isApiError(refused));
  EXPECT_EQ(getKind(refused), ErrorKind::unknown);
}

TEST(ResultCodes, KindConversions) {
  EXPECT_EQ(toApiCode(ErrorKind::ok), 0);
  EXPECT_EQ(toApiCode(ErrorKind::badRequest), 0x801F);
  EXPECT_EQ(toApiCode(ErrorKind::timeout), 0x800D);
  // Kinds without a code of their own share the general error 0x8000, so converting to a code and
  // back can lose the kind.
  for (auto k : {ErrorKind::cancelled, ErrorKind::notFound, ErrorKind::unavailable, ErrorKind::internal}) {
    EXPECT_EQ(toApiCode(k), 0x8000);
  }
  // Numbers outside the enumerators become unknown in both directions instead of being passed on.
  EXPECT_EQ(toQXErrorKind(static_cast<ErrorKind>(12)), QX_ERROR_KIND_UNKNOWN);
  EXPECT_EQ(toQXErrorKind(ErrorKind::timeout), QX_ERROR_KIND_TIMEOUT);
  EXPECT_EQ(fromQXErrorKind(static_cast<QXErrorKind_enum>(-1)), ErrorKind::unknown);
  EXPECT_EQ(fromQXErrorKind(static_cast<QXErrorKind_enum>(10)), ErrorKind::unknown);
  EXPECT_EQ(fromQXErrorKind(QX_ERROR_KIND_INTERNAL), ErrorKind::internal);
  EXPECT_EQ(errorKindCategory().message(10), "Unknown");
  EXPECT_EQ(errorKindCategory().message(3), "Not Found");
  EXPECT_STREQ(errorKindCategory().name(), "qx:kind");
}

TEST(ResultCodes, RemoteErrorCodes) {
  // The category name decides, and it must match exactly: a trailing blank or other letter case
  // makes the code foreign.
  EXPECT_TRUE(isApiError(RemoteErrorCode{"qx:api", 0x800D, "", ErrorKind::timeout}));
  EXPECT_FALSE(isApiError(RemoteErrorCode{"qx:api ", 1, "", ErrorKind::ok}));
  EXPECT_FALSE(isApiError(RemoteErrorCode{"QX:API", 1, "", ErrorKind::ok}));
  // The largest 32-bit value shows that the number is printed as unsigned.
  EXPECT_EQ(toUniqueString(RemoteErrorCode{"kernel", 4294967295u, "x", ErrorKind::internal}), "kernel:4294967295");
}

TEST(Exceptions, DefaultsAndCodes) {
  Exception plain;
  EXPECT_STREQ(plain.what(), "QXException");
  EXPECT_EQ(special::toApiCode(plain), 0x8000);
  EXPECT_EQ(getKind(plain), ErrorKind::unknown);

  // This timeout carries no specific code, so it reports the general error and an unknown kind.
  // Only the I/O variant below carries 0x800D, with or without a message.
  EXPECT_EQ(special::toApiCode(QXTimeoutException("late")), 0x8000);
  EXPECT_EQ(getKind(QXTimeoutException("late")), ErrorKind::unknown);
  EXPECT_EQ(special::toApiCode(QXIOTimeoutException()), 0x800D);
  EXPECT_EQ(special::toApiCode(QXIOTimeoutException(std::string("late"))), 0x800D);
  EXPECT_EQ(getKind(QXIOTimeoutException(std::string("late"))), ErrorKind::timeout);
  // A number selects a different constructor from a message: the 42 appears in the text but is not
  // an API code, so the timeout code is lost and 0x8000 is reported.
  QXIOTimeoutException numbered(42UL);
  EXPECT_EQ(special::toApiCode(numbered), 0x8000);
  EXPECT_STREQ(numbered.what(), "QXIOException with status code: 42");

  // The class puts its own prefix before the message, unlike those that show the message alone.
  EXPECT_STREQ(QXBitstreamException("bad crc").what(), "Illegal bitstream. bad crc");
  EXPECT_STREQ(QXDeviceConnectionRefusedException().what(), "QXDeviceConnectionRefusedException");
  EXPECT_EQ(special::toApiCode(QXReadOnlyException("ro")), 0x8013);
  EXPECT_EQ(special::toApiCode(QXWriteOnlyException("wo")), 0x8020);
  EXPECT_EQ(special::toApiCode(QXInvalidKeywordException("kw")), 0x4005);
  EXPECT_EQ(special::toApiCode(QXDeviceFWException()), 0x8019);
  EXPECT_STREQ(QXDeviceFWException().what(), "QXDeviceFWException");
  EXPECT_EQ(special::toApiCode(QXAPIException("x", QX_ERROR_FILE)), 0x8011);

  Exception appended("first");
  appended.append(" second");
  EXPECT_STREQ(appended.what(), "first second");
}

TEST(Exceptions, CodesOfOtherCategories) {
  Exception system(boost::system::errc::make_error_code(boost::system::errc::connection_refused));
  EXPECT_EQ(special::toApiCode(system), 0x8000);
  // A code of another category is shown as category and value; 111 is the value of
  // connection_refused on Linux.
  EXPECT_THAT(system.what(), ::testing::Eq(std::string("QXException with status code: generic:111")));
  // Codes of the kind category are translated as kinds: 9 gives 0x800D, as timeout does, and 5
  // gives 0x801F, as badRequest does. Zero stays success, and 8 has no code of its own.
  EXPECT_EQ(special::toApiCode(Exception(boost::system::error_code(9, errorKindCategory()))), 0x800D);
  EXPECT_EQ(special::toApiCode(Exception(boost::system::error_code(5, errorKindCategory()))), 0x801F);
  EXPECT_EQ(special::toApiCode(Exception(boost::system::error_code(0, errorKindCategory()))), 0);
  EXPECT_EQ(special::toApiCode(Exception(boost::system::error_code(8, errorKindCategory()))), 0x8000);
}

TEST(Exceptions, ClientMessages) {
  // The texts print the code in decimal: 32781 is 0x800D, 16387 is 0x4003 and 32801 is 0x8021. The
  // last has no entry in the table, hence the fallback text.
  EXPECT_STREQ(ApiTimeoutException().what(), "QXAPITimeoutException with status code: 32781. Command timed out.");
  ApiNotFoundException notFound("/dev1/x");
  EXPECT_STREQ(notFound.what(),
               "QXAPINotFoundException with status code: 16387 - Value or node not found. "
               "Extended information: Path '/dev1/x'.");
  EXPECT_EQ(special::toApiCode(notFound), 0x4003);
  EXPECT_THAT(ApiInvalidKeywordException("fast").what(), HasSubstr("Extended information: Keyword 'fast'."));
  EXPECT_THAT(ApiSampleLossException("lost").what(),
              StartsWith("QXAPISampleLossException with status code: 32801 - Unknown error code."));

  ApiServerException server(QX_NACK_DEVICE_BUSY);
  // The code from the server is kept as it came, although no kind is assigned to it.
  EXPECT_EQ(special::toApiCode(server), 0x9015);
  EXPECT_EQ(getKind(server), ErrorKind::unknown);
  EXPECT_EQ(getKind(ApiTimeoutException()), ErrorKind::timeout);
  EXPECT_EQ(special::toApiCode(ApiLevelException()), 0x800C);
}

TEST(Exceptions, InfoShowsMessageAndSourceInsideTheTree) {
  try {
    // The macro attaches the source position that info() prints. The exception built without it at
    // the end of the test has no Source line.
    BOOST_THROW_EXCEPTION(QXDeviceException("device gone"));
  } catch (Exception const& e) {
    auto const info = e.info();
    EXPECT_THAT(info, StartsWith("Exception: device gone\nSource: tests/base/errors_test.cpp:"));
  }
  EXPECT_EQ(Exception("plain").info(), "Exception: plain");
}

TEST(Assertions, ABrokenInvariantThrowsTheInternalErrorWithItsPlace) {
  // Counts evaluations, to show that the macro does not run its condition a second time when it
  // builds the message.
  int calls = 0;
  auto const holds = [&calls](bool value) {
    ++calls;
    return value;
  };
  EXPECT_NO_THROW(TOLVA_ASSERT(holds(true), "never shown"));
  // Names the line of the failing assertion two lines further down; nothing may be inserted
  // between them.
  int const line = __LINE__ + 2;
  try {
    TOLVA_ASSERT(holds(1 + 1 == 3), "the sum is off");
    ADD_FAILURE() << "no throw";
  } catch (QXInternalException const& e) {
    EXPECT_STREQ(e.what(), "Internal error: the sum is off (holds(1 + 1 == 3))");
    EXPECT_EQ(e.info(),
              "Exception: Internal error: the sum is off (holds(1 + 1 == 3))\nSource: "
              "tests/base/errors_test.cpp:" +
                  std::to_string(line));
    EXPECT_EQ(special::toApiCode(e), QX_ERROR_SERVER_INTERNAL);
  }
  EXPECT_EQ(calls, 2);  // the condition is evaluated once per assertion
}

TEST(Assertions, AFailedComparisonNamesBothOperands) {
  enum class Phase { idle, running };
  int const count = 2;
  std::size_t const used = 12;
  std::size_t const room = 8;
  double const level = 1.25;
  Phase const phase = Phase::idle;
  int const* const nothing = nullptr;
  std::string const name = "a";
  // Runs one assertion and returns its message, or "no throw" if it held, so each case below fits
  // in one comparison.
  auto const message = [](auto&& assertion) {
    try {
      assertion();
    } catch (QXInternalException const& e) {
      return std::string(e.what());
    }
    return std::string("no throw");
  };
  EXPECT_EQ(message([&] { TOLVA_ASSERT(count == 3, "t"); }), "Internal error: t (count == 3 [2 == 3])");
  // Both sides are computed before they are shown: 12 - 4 is 8 and 8 - 1 is 7.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(used - 4 <= room - 1, "t"); }),
            "Internal error: t (used - 4 <= room - 1 [8 <= 7])");
  EXPECT_EQ(message([&] { TOLVA_ASSERT(level < 0.5, "t"); }), "Internal error: t (level < 0.5 [1.25 < 0.5])");
  // Enumerators appear as their numbers, idle as 0 and running as 1.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(phase == Phase::running, "t"); }),
            "Internal error: t (phase == Phase::running [0 == 1])");
  EXPECT_EQ(message([&] { TOLVA_ASSERT(nothing != nullptr, "t"); }),
            "Internal error: t (nothing != nullptr [nullptr != nullptr])");
  // The bit test is the left operand: 2 & 1 is 0, so the message shows 0 on both sides.
  EXPECT_EQ(message([&] { TOLVA_ASSERT((count & 1) != 0, "t"); }), "Internal error: t ((count & 1) != 0 [0 != 0])");
  // Operands without a plain value, and conditions joined by && or ||, show the condition alone; && still
  // stops at its first false side.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(name == "b", "t"); }), "Internal error: t (name == \"b\")");
  // The pointer is null, so evaluating the right side would dereference it.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(nothing != nullptr && *nothing == 1, "t"); }),
            "Internal error: t (nothing != nullptr && *nothing == 1)");
  // 2 & 4 is 0, which fails, but without a comparison there are no two operands to show.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(count & 4, "t"); }), "Internal error: t (count & 4)");
  EXPECT_EQ(message([&] { TOLVA_ASSERT(count == 2 && used <= room, "t"); }),
            "Internal error: t (count == 2 && used <= room)");
  EXPECT_EQ(message([&] { TOLVA_ASSERT(used > room && count > 1, "t"); }), "no throw");

  int calls = 0;
  auto const next = [&calls] { return ++calls; };
  // The value shown is the one that was compared. Calling next() again for the message would print
  // 2 and raise the count.
  EXPECT_EQ(message([&] { TOLVA_ASSERT(next() == 5, "t"); }), "Internal error: t (next() == 5 [1 == 5])");
  EXPECT_EQ(calls, 1);
}

TEST(Assertions, AnUnreachablePlaceThrowsTheInternalErrorWithItsPlace) {
  enum class Side { left, right };
  auto const name = [](Side side) -> char const* {
    switch (side) {
      case Side::left:
        return "left";
      case Side::right:
        return "right";
    }
    // Reached only by a value that is not an enumerator. The line computed below counts three
    // lines back to this one, so the distance must stay the same.
    TOLVA_UNREACHABLE("no such side");
  };
  EXPECT_STREQ(name(Side::right), "right");
  int const line = __LINE__ - 3;
  try {
    // The enumeration has int as its underlying type, so 7 is a valid value although no case
    // handles it.
    name(static_cast<Side>(7));
    ADD_FAILURE() << "no throw";
  } catch (QXInternalException const& e) {
    EXPECT_STREQ(e.what(), "Internal error: no such side (unreachable)");
    EXPECT_EQ(e.info(), "Exception: Internal error: no such side (unreachable)\nSource: tests/base/errors_test.cpp:" +
                            std::to_string(line));
  }
}

TEST(Exceptions, InfoRendersTheInnermostNestedException) {
  boost::exception_ptr inner;
  // Throwing and catching gives the stored exception a source position, which info() then shows
  // for the inner exception.
  try {
    BOOST_THROW_EXCEPTION(QXIOException("socket closed"));
  } catch (...) {
    inner = boost::current_exception();
  }
  QXDeviceException outer("device failed");
  outer << boost::errinfo_nested_exception(inner);
  // Neither the message nor the position of the outer exception appears, only those of the
  // innermost one.
  EXPECT_THAT(outer.info(), StartsWith("Exception: socket closed\nSource: "));

  QXDeviceException overStd("outer");
  // A standard exception nested without being thrown has a message but no position, so there is no
  // Source line.
  overStd << boost::errinfo_nested_exception(boost::copy_exception(std::runtime_error("std inner")));
  EXPECT_EQ(overStd.info(), "Exception: std inner");
}

TEST(Exceptions, InfoStopsAfter512NestingSteps) {
  // Level k carries the message "k" and nests level k+1.
  boost::exception_ptr next = boost::copy_exception(Exception("600"));
  // Built from the inside out, because each level has to hold the finished next one. The result
  // runs from "0" at the top to "600" at the bottom.
  for (int level = 599; level >= 1; --level) {
    Exception e(std::to_string(level));
    e << boost::errinfo_nested_exception(next);
    next = boost::copy_exception(e);
  }
  Exception top("0");
  top << boost::errinfo_nested_exception(next);
  // 512 steps down from "0" end at "512". The walk stops there although 88 more levels follow,
  // which bounds the work on very long chains.
  EXPECT_EQ(top.info(), "Exception: 512");
}

TEST(SourceFileNames, Canonical) {
  // Absolute names stay as they are, with or without a drive letter.
  EXPECT_EQ(logging::makeCanonicalSourceFileName("/x/y"), "/x/y");
  EXPECT_EQ(logging::makeCanonicalSourceFileName("C:/x/y"), "C:/x/y");
  // A relative name is resolved against the build directory: the two parent steps remove Release
  // and build, leaving /a/b/c.
  EXPECT_EQ(logging::detail::makeFromBinaryDir("../../logging/src/logger", "/a/b/c/build/Release"),
            "/a/b/c/logging/src/logger");
}

TEST(VectorElementType, Sizes) {
  // Indexed by the number of the element type, so the order must follow the enumeration.
  std::uint64_t const sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  for (int t = 0; t <= 8; ++t) {
    EXPECT_EQ(vectorElementSizeInBytes(static_cast<QXVectorElementType_enum>(t)), sizes[t]) << t;
  }
  try {
    // 9 is the first number after the known types, and the message repeats it.
    vectorElementSizeInBytes(static_cast<QXVectorElementType_enum>(9));
    FAIL() << "no exception";
  } catch (QXTypeMismatchException const& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 9");
  }
}

}  // namespace
}  // namespace tolva
