// The functions that need no connection: versions, result codes, the
// implementation list, time stamps, MEM files, the debug log and the checks
// every handle-taking function makes before it looks at the session.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/log_capture.h"
#include "tolva/qxapi.h"

namespace {

TEST(Information, ImplementationListNeedsRoomForTwoTerminators) {
  std::array<char, 16> buffer;
  buffer.fill('#');
  // The name has 10 characters and the list ends with two terminators, which makes 12; 11 is
  // refused with nothing written.
  EXPECT_EQ(qxAPIListImplementations(buffer.data(), 11), QX_ERROR_LENGTH);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(qxAPIListImplementations(buffer.data(), 12), QX_SUCCESS);
  // Thirteen characters are compared to take in the first one behind the given size, which must
  // still be the fill.
  EXPECT_EQ(std::string(buffer.data(), 13), std::string("qxAPI_Core\0\0#", 13));
  // Filled anew so that the zeros of the call before cannot pass for padding. With size 16, six
  // zeros follow the name.
  buffer.fill('#');
  EXPECT_EQ(qxAPIListImplementations(buffer.data(), 16), QX_SUCCESS);
  EXPECT_EQ(std::string(buffer.data(), 16), std::string("qxAPI_Core\0\0\0\0\0\0", 16));
  EXPECT_EQ(qxAPIListImplementations(nullptr, 16), QX_ERROR_INVALID_ARGUMENT);
}

TEST(Information, VersionRevisionAndCommit) {
  unsigned revision = 0;
  EXPECT_EQ(qxAPIGetRevision(&revision), QX_SUCCESS);
  // The revision and the version text are fixed values here, so a change of either in the library
  // has to be made in this test as well.
  EXPECT_EQ(revision, 261200000u);
  const char* version = nullptr;
  EXPECT_EQ(qxAPIGetVersion(&version), QX_SUCCESS);
  EXPECT_STREQ(version, "26.12");
  const char* commit = nullptr;
  EXPECT_EQ(qxAPIGetCommitHash(&commit), QX_SUCCESS);
  ASSERT_NE(commit, nullptr);
  // Only the form of the hash is checked, 40 hexadecimal digits of either case, so the test holds
  // for any commit.
  EXPECT_EQ(std::string(commit).size(), 40u);
  EXPECT_EQ(std::string(commit).find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << commit;
  EXPECT_EQ(qxAPIGetRevision(nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIGetVersion(nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIGetCommitHash(nullptr), QX_ERROR_INVALID_ARGUMENT);
}

TEST(Information, ErrorTextsAndBases) {
  struct Case {
    QXResult_enum code;
    // The base is the start of the range a code belongs to: 0 for success, 0x4000 for the warning,
    // and 0x8000 for both the NACK and the error code.
    int base;
  } const cases[] = {{QX_SUCCESS, 0}, {QX_WARNING_NOTFOUND, 0x4000}, {QX_NACK_UNKNOWN_APERTURE, 0x8000},
                     {QX_ERROR_COMMAND, 0x8000}};
  for (auto const& c : cases) {
    const char* text = nullptr;
    // None of the expected bases, so a call that leaves it unwritten fails the comparison.
    int base = -1;
    EXPECT_EQ(qxAPIGetError(c.code, &text, &base), QX_SUCCESS);
    EXPECT_EQ(base, c.base) << c.code;
    ASSERT_NE(text, nullptr);
  }
  const char* text = nullptr;
  // The base may be left out when only the text is wanted; with both pointers null, as at the end,
  // the call is refused.
  qxAPIGetError(QX_ERROR_COMMAND, &text, nullptr);
  EXPECT_STREQ(text, "Command failed internally");
  // A code outside the enumeration still gets a text, so a caller can print whatever code it
  // holds.
  qxAPIGetError(static_cast<QXResult_enum>(0x7777), &text, nullptr);
  EXPECT_STREQ(text, "Unknown error code");
  EXPECT_EQ(qxAPIGetError(QX_SUCCESS, nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
}

TEST(Information, SecondsTimeStamp) {
  // 210000000 ticks make one second, so 105000000 give 0.5. The results are compared exactly,
  // which works because 0, 0.5 and 1 have exact binary values.
  EXPECT_EQ(qxAPISecondsTimeStamp(210000000), 1.0);
  EXPECT_EQ(qxAPISecondsTimeStamp(0), 0.0);
  EXPECT_EQ(qxAPISecondsTimeStamp(105000000), 0.5);
}

TEST(Information, DebugLogWritesOneRecordOfATextAndNoneOfANull) {
  // Has to exist before the first write, since it collects the records the calls below produce.
  tolva::testing::LogCapture log;
  qxAPIWriteDebugLog(4, "the text of a warning");
  qxAPIWriteDebugLog(4, nullptr);
  auto const records = log.records();
  // Stops the test here if the count is wrong, as records[0] must not be read from an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, tolva::logging::Severity::warning);
  EXPECT_EQ(records[0].message, "the text of a warning");
  // A severity without a name is no crash either.
  qxAPIWriteDebugLog(99, "below any threshold or not");
}

class MemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per process: copies of the suite may run at once.
    path = std::filesystem::temp_directory_path() /
           ("capi_mem_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()) + ".mem");
  }
  // Removing a file that was never written is no error, so a test may end before its first write.
  void TearDown() override { std::filesystem::remove(path); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // it is read. Each call replaces the former content.
  void write(std::string const& text) { std::ofstream(path) << text; }
  std::filesystem::path path;
};

TEST_F(MemFile, ReadsBytesAndReportsTheFormatErrors) {
  std::array<char, 8> buffer;
  buffer.fill('#');
  int used = -1;
  // Pairs of hexadecimal digits are bytes, and @4 moves on to offset 4. That leaves a gap at
  // offsets 2 and 3.
  write("01 ab\n@4 ff\n");
  EXPECT_EQ(ReadMEMFile(path.c_str(), buffer.data(), 8, &used), QX_SUCCESS);
  // Counts up to the end of the last byte written, gaps included: offset 4 + 1 = 5, although the
  // file names only three bytes.
  EXPECT_EQ(used, 5);
  // The gap and the rest of the buffer are zeroed; none of the fill is left.
  EXPECT_EQ(std::string(buffer.data(), 8), std::string("\x01\xab\0\0\xff\0\0\0", 8));

  write("01 zz\n");
  // The count is optional, and a null for it does not hide the format error.
  EXPECT_EQ(ReadMEMFile(path.c_str(), buffer.data(), 8, nullptr), QX_ERROR_COMMAND);
  // The buffer has offsets 0 to 7, so a byte at offset 8 is the first that does not fit.
  write("@8 01\n");
  EXPECT_EQ(ReadMEMFile(path.c_str(), buffer.data(), 8, &used), QX_ERROR_LENGTH);
  EXPECT_EQ(ReadMEMFile((path.string() + ".missing").c_str(), buffer.data(), 8, &used), QX_ERROR_FILE);
  // A null path counts as a file that cannot be read, while a null buffer is a bad argument.
  EXPECT_EQ(ReadMEMFile(nullptr, buffer.data(), 8, &used), QX_ERROR_FILE);
  EXPECT_EQ(ReadMEMFile(path.c_str(), nullptr, 8, &used), QX_ERROR_INVALID_ARGUMENT);
}

// Required pointers are tested before the handle, the handle before anything
// else; an invalid handle is never dereferenced beyond its first word.
TEST(ArgumentChecks, PointersFirstThenTheHandle) {
  QXAPIVersion_enum level = QX_API_VERSION_0;
  // Both arguments are bad here, and the code tells which was tested first. With a good pointer
  // the next call gets as far as the handle.
  EXPECT_EQ(qxAPIGetConnectionAPILevel(nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIGetConnectionAPILevel(nullptr, &level), QX_ERROR_CONNECTION);
  unsigned char notAHandle[4] = {1, 2, 3, 4};
  auto* fake = reinterpret_cast<QXConnectionProxy*>(notAHandle);
  EXPECT_EQ(qxAPIGetConnectionAPILevel(fake, &level), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPIConnect(fake, nullptr, 1), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIConnect(fake, "127.0.0.1", 1), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPIListNodes(nullptr, "/", nullptr, 0, 0), QX_ERROR_INVALID_ARGUMENT);
  char buffer[16];
  EXPECT_EQ(qxAPIListNodes(fake, "/", buffer, sizeof buffer, 0), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPISync(fake), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPIEchoDevice(fake, nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIConnectDevice(fake, "dev1234", nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
  // The last pointer is optional: with the interface given, it is the handle that is refused.
  EXPECT_EQ(qxAPIConnectDevice(fake, "dev1234", "1GbE", nullptr), QX_ERROR_CONNECTION);
  // These two test the handle themselves and call a bad one an argument.
  EXPECT_EQ(qxAPIGetLastError(fake, buffer, sizeof buffer), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIDestroy(fake), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIInit(nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIDestroy(nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(notAHandle), 4), std::string("\1\2\3\4", 4));
}

TEST(ArgumentChecks, AnUnknownImplementationIsRefusedBeforeTheHandle) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  // The name has to match exactly: one letter short, a trailing space, no name and another case
  // are all refused, with the same code as a bad handle although this one is good.
  for (char const* name : {"qxAPI_Cor", "qxAPI_Core ", "", "QXAPI_CORE"}) {
    EXPECT_EQ(qxAPIConnectEx(conn, "127.0.0.1", 1, QX_API_VERSION_6, name), QX_ERROR_CONNECTION) << name;
  }
  // Nothing reached the session: the last error is still the fresh one.
  char buffer[8] = "#######";
  // The buffer starts full of other characters, so an empty text can only come from this call.
  EXPECT_EQ(qxAPIGetLastError(conn, buffer, sizeof buffer), QX_SUCCESS);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(qxAPIConnectEx(nullptr, "127.0.0.1", 1, QX_API_VERSION_6, "other"), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

// A handle that never connected fails every operation with a code and a
// text, and touches nothing it does not have.
TEST(ArgumentChecks, ANeverConnectedHandleFailsWithAText) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  // Starts at a value other than the lowest level, so that a failing call which resets it would be
  // noticed.
  QXAPIVersion_enum level = QX_API_VERSION_4;
  // The general code, not the connection code: the handle itself is good, and it is the session
  // behind it that refuses.
  EXPECT_EQ(qxAPIGetConnectionAPILevel(conn, &level), QX_ERROR_GENERAL);
  EXPECT_EQ(level, QX_API_VERSION_4);
  char text[512];
  // The buffer is uninitialised, so the test must stop here if the call did not fill it.
  ASSERT_EQ(qxAPIGetLastError(conn, text, sizeof text), QX_SUCCESS);
  EXPECT_NE(std::string(text), "");
  std::array<char, 16> nodes;
  nodes.fill('#');
  EXPECT_EQ(qxAPIListNodes(conn, "/", nodes.data(), nodes.size(), 0), QX_ERROR_GENERAL);
  EXPECT_EQ(nodes[0], '#');
  EXPECT_EQ(qxAPISync(conn), QX_ERROR_GENERAL);
  // Disconnecting what never connected is nothing to do.
  EXPECT_EQ(qxAPIDisconnect(conn), QX_SUCCESS);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

}  // namespace
