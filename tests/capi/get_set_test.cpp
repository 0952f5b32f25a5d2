// Reading and writing node values against the simulated data server.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace tolva::testing {
namespace {

// Writes node values through the C interface and reads them back, with every GetSet test repeated
// over the binmsg, capnp and http roads. SetUp connects first, and a test then sets a node in one
// of several modes and checks it with a plain get. Asynchronous sets need a qxAPISync before that
// get, and transactional ones an end of the transaction. Buffers and out values are often filled
// with marks beforehand, which shows what a failing call left alone and where a successful one
// stopped writing. The last test needs no server and checks the order of the argument checks.
constexpr char const* kFreq = "/dev1234/oscs/0/freq";
constexpr char const* kOrder = "/dev1234/demods/0/order";

class GetSet : public CapiOnSim {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
  // connection.
  void SetUp() override { ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn); }

  // Returns the text without its terminator. The reported length counts the NUL, so "sync" comes
  // back as 5 and is cut to 4. If the read fails, length stays 0 and the guard keeps the unsigned
  // subtraction from wrapping. The buffer of 262,144 bytes leaves ample room for the longest text
  // written here, 65,536 bytes and a NUL.
  std::string readText(char const* path) {
    std::vector<char> buffer(1 << 18);
    unsigned length = 0;
    EXPECT_EQ(qxAPIGetValueString(conn, path, buffer.data(), &length, buffer.size()), QX_SUCCESS)
        << lastError(conn);
    return std::string(buffer.data(), length == 0 ? 0 : length - 1);
  }
  // Unlike a text, a byte array has no terminator, so the reported length is used as it is. The 64
  // bytes suffice because the tests that call this write at most three.
  std::vector<unsigned char> readBytes(char const* path) {
    std::vector<unsigned char> buffer(64);
    unsigned length = 0;
    EXPECT_EQ(qxAPIGetValueB(conn, path, buffer.data(), &length, buffer.size()), QX_SUCCESS) << lastError(conn);
    buffer.resize(length);
    return buffer;
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, GetSet, ::testing::Values(Road::binmsg, Road::capnp, Road::http), roadName);

// Each mode writes values that differ from those of the mode before, so a set that got lost shows
// up as the older value. The doubles are exact in binary and can be compared with EXPECT_EQ.
TEST_P(GetSet, NumbersRoundTripInEverySetMode) {
  QXDoubleData d = 0;
  QXIntegerData i = 0;
  ASSERT_EQ(qxAPISetValueD(conn, kFreq, 1234.5), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIGetValueD(conn, kFreq, &d), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(d, 1234.5);
  ASSERT_EQ(qxAPISetValueI(conn, kOrder, 3), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIGetValueI(conn, kOrder, &i), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(i, 3);

  d = 2500.25;
  // The synchronous set takes a pointer because it stores the applied value there. The server
  // applies these values unchanged, so d and i must keep what was sent.
  ASSERT_EQ(qxAPISyncSetValueD(conn, kFreq, &d), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(d, 2500.25);
  i = 5;
  ASSERT_EQ(qxAPISyncSetValueI(conn, kOrder, &i), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(i, 5);

  ASSERT_EQ(qxAPIAsyncSetDoubleData(conn, kFreq, 3000.0), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIAsyncSetIntegerData(conn, kOrder, 6), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPISync(conn), QX_SUCCESS) << lastError(conn);
  // The result codes are not checked here, but d and i still hold 2500.25 and 5. A get that failed
  // would leave those values and trip the comparisons below.
  qxAPIGetValueD(conn, kFreq, &d);
  qxAPIGetValueI(conn, kOrder, &i);
  EXPECT_EQ(d, 3000.0);
  EXPECT_EQ(i, 6);

  ASSERT_EQ(qxAPIBeginTransaction(conn), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPITransactionalSetDouble(conn, kFreq, 3500.0), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPITransactionalSetInt(conn, kOrder, 2), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIEndTransaction(conn), QX_SUCCESS) << lastError(conn);
  qxAPIGetValueD(conn, kFreq, &d);
  qxAPIGetValueI(conn, kOrder, &i);
  EXPECT_EQ(d, 3500.0);
  EXPECT_EQ(i, 2);
}

TEST_P(GetSet, ComplexValues) {
  ASSERT_EQ(qxAPISetComplexData(conn, kTestComplex, 1.5, -2.5), QX_SUCCESS) << lastError(conn);
  QXDoubleData re = 0, im = 0;
  ASSERT_EQ(qxAPIGetComplexData(conn, kTestComplex, &re, &im), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(re, 1.5);
  EXPECT_EQ(im, -2.5);
  ASSERT_EQ(qxAPIBeginTransaction(conn), QX_SUCCESS);
  ASSERT_EQ(qxAPITransactionalSetComplex(conn, kTestComplex, -1.0, 4.0), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIEndTransaction(conn), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIGetComplexData(conn, kTestComplex, &re, &im), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(re, -1.0);
  EXPECT_EQ(im, 4.0);
  // Both parts need somewhere to go: one null out pointer is enough for a refusal, even on a node
  // that was just read successfully.
  EXPECT_EQ(qxAPIGetComplexData(conn, kTestComplex, &re, nullptr), QX_ERROR_INVALID_ARGUMENT);
}

TEST_P(GetSet, TextNeedsRoomForItsTerminator) {
  ASSERT_EQ(qxAPISetValueString(conn, kTestText, "hello"), QX_SUCCESS) << lastError(conn);
  std::array<char, 8> buffer;
  buffer.fill('#');
  unsigned length = 0;
  // "hello" fits into five bytes but its NUL does not. The call reports the six bytes needed and
  // leaves the buffer alone, so a caller can allocate and ask again.
  EXPECT_EQ(qxAPIGetValueString(conn, kTestText, buffer.data(), &length, 5), QX_ERROR_LENGTH);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::string(buffer.data(), 8), "########");
  length = 0;
  EXPECT_EQ(qxAPIGetValueString(conn, kTestText, buffer.data(), &length, 6), QX_SUCCESS);
  EXPECT_EQ(length, 6u);
  // The explicit length of 8 keeps the embedded NUL and the two marks behind it in the comparison:
  // exactly six bytes may have been written.
  EXPECT_EQ(std::string(buffer.data(), 8), std::string("hello\0##", 8));

  ASSERT_EQ(qxAPISyncSetValueString(conn, kTestText, "sync"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(readText(kTestText), "sync");
  ASSERT_EQ(qxAPIAsyncSetString(conn, kTestText, "async"), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPISync(conn), QX_SUCCESS);
  EXPECT_EQ(readText(kTestText), "async");
}

// A narrow text without a NUL in reach is sent as its first 65,536 bytes.
TEST_P(GetSet, ANarrowTextIsReadNoFurtherThanTheLimit) {
  // The vector holds no NUL at all, so the call has to stop by itself. With 70,000 bytes the limit
  // of 65,536 still lies inside the vector.
  std::vector<char> text(70000, 'n');
  ASSERT_EQ(qxAPISetValueString(conn, kTestText, text.data()), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(readText(kTestText), std::string(65536, 'n'));
}

TEST_P(GetSet, WideTextsTravelAsUtf8) {
  // U+00E9, a lone surrogate, a unit above the code space, U+1F600.
  std::wstring const sent = {L'a', 0xe9, 0xd800, 0x110000, 0x1f600, L'z'};
  ASSERT_EQ(qxAPISetValueStringUnicode(conn, kTestText, sent.c_str()), QX_SUCCESS) << lastError(conn);
  // The two invalid units vanish without a replacement character. What is left takes 1 + 2 + 4 + 1
  // = 8 bytes.
  EXPECT_EQ(readText(kTestText), "a\xc3\xa9\xf0\x9f\x98\x80z");

  std::array<wchar_t, 8> wide;
  wide.fill(L'#');
  unsigned length = 0;
  // Wide lengths count wchar_t units, not UTF-8 bytes: four characters and the terminator make 5,
  // so room for 4 is refused.
  EXPECT_EQ(qxAPIGetValueStringUnicode(conn, kTestText, wide.data(), &length, 4), QX_ERROR_LENGTH);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(wide[0], L'#');
  ASSERT_EQ(qxAPIGetValueStringUnicode(conn, kTestText, wide.data(), &length, 5), QX_SUCCESS);
  EXPECT_EQ(std::wstring(wide.data()), (std::wstring{L'a', 0xe9, 0x1f600, L'z'}));
  EXPECT_EQ(wide[5], L'#');

  // Invalid UTF-8 from the server loses its bad bytes only.
  ASSERT_EQ(qxAPISetValueString(conn, kTestText, "x\xff\xc3\xa9"), QX_SUCCESS);
  ASSERT_EQ(qxAPIGetValueStringUnicode(conn, kTestText, wide.data(), &length, wide.size()), QX_SUCCESS);
  EXPECT_EQ(std::wstring(wide.data()), (std::wstring{L'x', 0xe9}));
  // The byte 0xff is dropped while the valid pair after it survives: x, U+00E9 and the terminator.
  EXPECT_EQ(length, 3u);
  // A sequence cut short loses its own bytes, never the character after it.
  for (auto const& [bytes, kept] : {std::pair<char const*, std::wstring>{"\xe2\x82" "A", L"A"},
                                    {"\xc3" "B", L"B"},
                                    {"\xf0\x9f\x98" "C", L"C"},
                                    {"\xe2\x82\xc3\xa9", {0xe9}},
                                    {"\xed\xa0\x80" "D", L"D"}}) {
    // The literals above are split in two because A to D are hex digits and would otherwise be
    // read as part of the escape before them. The last row is a surrogate encoded in three bytes;
    // all three go and the D stays.
    ASSERT_EQ(qxAPISetValueString(conn, kTestText, bytes), QX_SUCCESS);
    ASSERT_EQ(qxAPIGetValueStringUnicode(conn, kTestText, wide.data(), &length, wide.size()), QX_SUCCESS);
    EXPECT_EQ(std::wstring(wide.data()), kept) << bytes;
  }

  ASSERT_EQ(qxAPISyncSetValueStringUnicode(conn, kTestText, L"s\u00e9"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(readText(kTestText), "s\xc3\xa9");
  ASSERT_EQ(qxAPIAsyncSetStringUnicode(conn, kTestText, L"as"), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPISync(conn), QX_SUCCESS);
  EXPECT_EQ(readText(kTestText), "as");
}

// 65,535 one-byte characters and one two-byte character: the cut drops the
// whole last character.
TEST_P(GetSet, ALongWideTextIsCutBetweenCharacters) {
  std::wstring text(65535, L'w');
  text.push_back(0xe9);
  // The text comes to 65,537 bytes in UTF-8, one over the limit. A cut at exactly 65,536 would
  // leave the first half of the last character behind.
  ASSERT_EQ(qxAPISetValueStringUnicode(conn, kTestText, text.c_str()), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(readText(kTestText), std::string(65535, 'w'));
}

TEST_P(GetSet, ByteArrays) {
  // The zero in the middle would end the value early if it were handled as text.
  unsigned char const three[] = {1, 0, 3};
  ASSERT_EQ(qxAPISetValueB(conn, kTestBytes, three, 3), QX_SUCCESS) << lastError(conn);
  std::array<unsigned char, 4> buffer;
  buffer.fill(0xee);
  unsigned length = 0;
  // As with texts, a buffer that is too small gets the needed length and no data, but here the
  // length is the bare byte count.
  EXPECT_EQ(qxAPIGetValueB(conn, kTestBytes, buffer.data(), &length, 2), QX_ERROR_LENGTH);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer[0], 0xee);
  EXPECT_EQ(qxAPIGetValueB(conn, kTestBytes, buffer.data(), &length, 3), QX_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer, (std::array<unsigned char, 4>{1, 0, 3, 0xee}));
  // A null pointer is refused even with length 0, so this call can't be used to write an empty
  // array.
  EXPECT_EQ(qxAPISetValueB(conn, kTestBytes, nullptr, 0), QX_ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(qxAPIAsyncSetByteArray(conn, kTestBytes, three, 2), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPISync(conn), QX_SUCCESS);
  EXPECT_EQ(readBytes(kTestBytes), (std::vector<unsigned char>{1, 0}));
  ASSERT_EQ(qxAPIBeginTransaction(conn), QX_SUCCESS);
  // Starts at the second element, so the expected {0, 3} differs from the {1, 0} written before
  // it.
  ASSERT_EQ(qxAPITransactionalSetBytes(conn, kTestBytes, three + 1, 2), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIEndTransaction(conn), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(readBytes(kTestBytes), (std::vector<unsigned char>{0, 3}));
}

// A length beyond the buffer is refused before anything is read or sent.
TEST_P(GetSet, SyncSetOfBytesStaysInsideTheBuffer) {
  // A known value goes in first; reading it back after the refused call shows that nothing was
  // sent.
  unsigned char const before[] = {9, 9};
  ASSERT_EQ(qxAPISetValueB(conn, kTestBytes, before, 2), QX_SUCCESS);
  unsigned char buffer[2] = {4, 5};
  // Claims four bytes in a buffer of two. The refusal must also leave this length as it is.
  unsigned length = 4;
  EXPECT_EQ(qxAPISyncSetValueB(conn, kTestBytes, buffer, &length, 2), QX_ERROR_LENGTH);
  EXPECT_EQ(length, 4u);
  EXPECT_NE(lastError(conn), "");
  EXPECT_EQ(readBytes(kTestBytes), (std::vector<unsigned char>{9, 9}));

  unsigned char roomy[8] = {7, 6, 5};
  length = 3;
  // The length decides what is sent, not the capacity: three of the eight bytes go out, and the
  // zeros behind them do not.
  ASSERT_EQ(qxAPISyncSetValueB(conn, kTestBytes, roomy, &length, sizeof roomy), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(readBytes(kTestBytes), (std::vector<unsigned char>{7, 6, 5}));
}

// The simulated server keeps no last sample of a stream to answer a get
// with (see fake_session_test.cpp for the samples themselves): a failed
// sample read leaves the whole record as it was.
TEST_P(GetSet, AFailedSampleReadLeavesTheRecordUntouched) {
  QXDIOSample pattern;
  std::memset(&pattern, 0xa5, sizeof pattern);
  QXDIOSample dio = pattern;
  QXResult_enum const code = qxAPIGetDIOSample(conn, "/dev1234/dios/7/input", &dio);
  EXPECT_NE(code, QX_SUCCESS);
  std::string const text = lastError(conn);
  EXPECT_NE(text, "");
  EXPECT_EQ(std::memcmp(&dio, &pattern, sizeof pattern), 0);
  // The same failure again gives the same code and text.
  EXPECT_EQ(qxAPIGetDIOSample(conn, "/dev1234/dios/7/input", &dio), code);
  EXPECT_EQ(lastError(conn), text);

  QXDemodSample demod;
  std::memset(&demod, 0xa5, sizeof demod);
  EXPECT_NE(qxAPIGetDemodSample(conn, "/dev1234/demods/9/sample", &demod), QX_SUCCESS);
  EXPECT_EQ(reinterpret_cast<unsigned char const*>(&demod)[63], 0xa5);
  QXAuxInSample aux;
  std::memset(&aux, 0xa5, sizeof aux);
  EXPECT_NE(qxAPIGetAuxInSample(conn, "/dev1234/auxins/9/sample", &aux), QX_SUCCESS);
  EXPECT_EQ(reinterpret_cast<unsigned char const*>(&aux)[23], 0xa5);
}

TEST_P(GetSet, VectorsAndTheirRefusals) {
  std::array<std::uint32_t, 4> const words = {1, 2, 3, 4};
  EXPECT_EQ(qxAPISetVector(conn, kTestVector, words.data(), QX_VECTOR_ELEMENT_TYPE_UINT32, words.size()),
            QX_SUCCESS)
      << lastError(conn);
  ASSERT_EQ(qxAPIBeginTransaction(conn), QX_SUCCESS);
  // The count is in elements, not bytes: 2 sends the first two words, and words.size() above sends
  // four.
  EXPECT_EQ(qxAPITransactionalSetVector(conn, kTestVector, words.data(), QX_VECTOR_ELEMENT_TYPE_UINT32, 2),
            QX_SUCCESS)
      << lastError(conn);
  ASSERT_EQ(qxAPIEndTransaction(conn), QX_SUCCESS) << lastError(conn);

  // A vector can't be set through a wildcard path.
  EXPECT_NE(qxAPISetVector(conn, "/dev1234/*/vector", words.data(), QX_VECTOR_ELEMENT_TYPE_UINT32, 4), QX_SUCCESS);
  EXPECT_NE(lastError(conn), "");
  // A code outside the element types never reaches the layers below.
  for (std::uint8_t code : {9, 99, 255}) {
    EXPECT_EQ(qxAPISetVector(conn, kTestVector, words.data(), code, 4), QX_ERROR_GENERAL);
    EXPECT_EQ(lastError(conn), "Unknown vector element type " + std::to_string(code));
    ASSERT_EQ(qxAPIBeginTransaction(conn), QX_SUCCESS);
    // The refused set does not break the open transaction, which must still end with success.
    EXPECT_EQ(qxAPITransactionalSetVector(conn, kTestVector, words.data(), code, 4), QX_ERROR_GENERAL);
    ASSERT_EQ(qxAPIEndTransaction(conn), QX_SUCCESS);
  }
  EXPECT_EQ(qxAPISetVector(conn, kTestVector, nullptr, QX_VECTOR_ELEMENT_TYPE_UINT32, 0),
            QX_ERROR_INVALID_ARGUMENT);
}

TEST_P(GetSet, ARefusedLargeVectorFailsAloneAndLaterCallsAnswer) {
  // Written in many blocks and refused for each (the node holds an integer):
  // the refusals of the blocks still under way belong to this call alone.
  std::vector<std::uint8_t> const program(2'000'000, 0);
  // The refusal itself is only half of the test. The gets that follow use the same connection, and
  // a late refusal credited to one of them would make it fail.
  EXPECT_NE(qxAPISetVector(conn, "/dev1234/cpus/0/program", program.data(), QX_VECTOR_ELEMENT_TYPE_UINT8,
                           program.size()),
            QX_SUCCESS);
  // Many gets rather than one, since a leftover refusal might arrive only after the first few
  // calls. The call number in the message tells which one it hit.
  for (int i = 0; i < 30; ++i) {
    // Starts at zero in each round, so a positive value must come from this get and not from an
    // earlier one.
    QXDoubleData clockbase = 0;
    ASSERT_EQ(qxAPIGetValueD(conn, "/dev1234/clockbase", &clockbase), QX_SUCCESS) << "call " << i << ": "
                                                                                   << lastError(conn);
    EXPECT_GT(clockbase, 0.0);
  }
}

TEST_P(GetSet, FailuresLeaveOutValuesAlone) {
  QXDoubleData d = 42.0;
  EXPECT_NE(qxAPIGetValueD(conn, "/dev1234/no/such/node", &d), QX_SUCCESS);
  EXPECT_EQ(d, 42.0);
  EXPECT_NE(lastError(conn), "");
  std::array<char, 4> buffer;
  buffer.fill('#');
  // Not zero, so a call that cleared the length on failure would be caught as well.
  unsigned length = 77;
  EXPECT_NE(qxAPIGetValueString(conn, "/dev1234/no/such/node", buffer.data(), &length, 4), QX_SUCCESS);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(qxAPIGetValueD(conn, kFreq, &d), QX_SUCCESS);
  // The text of the failed reads must not outlive the next successful call.
  EXPECT_EQ(lastError(conn), "");
}

TEST(GetSetChecks, PointersFirstThenTheHandleThenTheSession) {
  // Both the handle and the path are null, and the path decides the code. The next line passes a
  // valid path, and only then does the null handle show as a connection error.
  EXPECT_EQ(qxAPISetValueD(nullptr, nullptr, 1.0), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPISetValueD(nullptr, "/p", 1.0), QX_ERROR_CONNECTION);
  // A single word stands in for the handle, so the check must decide on that word alone; reading
  // further would leave the variable.
  std::uint32_t notMagic = 0x12345678;
  EXPECT_EQ(qxAPISetValueD(reinterpret_cast<QXConnectionProxy*>(&notMagic), "/p", 1.0), QX_ERROR_CONNECTION);
  EXPECT_EQ(notMagic, 0x12345678u);
  EXPECT_EQ(qxAPIGetValueB(nullptr, "/p", nullptr, nullptr, 0), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPISyncSetValueB(nullptr, "/p", nullptr, nullptr, 0), QX_ERROR_INVALID_ARGUMENT);

  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  QXDoubleData value = 7.0;
  // The handle is valid but was never connected. That is a general error with a text, distinct
  // from the connection error for a bad handle, and the out value stays as it was.
  EXPECT_EQ(qxAPIGetValueD(conn, "/dev1234/oscs/0/freq", &value), QX_ERROR_GENERAL);
  EXPECT_NE(lastError(conn), "");
  EXPECT_EQ(value, 7.0);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing
