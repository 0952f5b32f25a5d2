// The sequencer compiler for C programs: the result record, compiling into it
// again and again, and failures that leave an error text in place of an image.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "tolva/qxapi.h"

namespace {

std::string imageOf(QXCompileResult const& record) {
  return record.elf == nullptr ? std::string() : std::string(reinterpret_cast<char const*>(record.elf), record.elfSize);
}

std::string messagesOf(QXCompileResult const& record) {
  return std::string(boost::json::parse(record.extra).as_object().at("messages").as_string());
}

struct CompileRecord {
  CompileRecord() : record(qxAPIAllocateCompileResult()) {}
  ~CompileRecord() { qxAPIDeallocateCompileResult(record); }
  QXCompileResult* record;
};

TEST(CompileFunctions, AFreshRecordHoldsNothing) {
  CompileRecord r;
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->elf, nullptr);
  EXPECT_EQ(r.record->elfSize, 0u);
  EXPECT_EQ(r.record->extra, nullptr);
}

TEST(CompileFunctions, EachCompilationReplacesTheLastOrLeavesItsError) {
  CompileRecord r;
  ASSERT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, 0, nullptr, r.record), QX_SUCCESS);
  auto const first = imageOf(*r.record);
  ASSERT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", "", 0, "{}", r.record), QX_SUCCESS);
  EXPECT_EQ(imageOf(*r.record), first);
  EXPECT_EQ(first.size() % 4, 0u);
  EXPECT_EQ(first.substr(0, 4), "\x7f" "ELF");

  ASSERT_EQ(qxAPICompileWavL("var x = 1;\nx = x + 5000000000;", "VTRLI", "", 0, "{}", r.record), QX_SUCCESS);
  EXPECT_NE(imageOf(*r.record), first);
  EXPECT_EQ(std::string(r.record->extra),
            "{\"messages\":\"Warning (line: 2): value 5e+09 is out of range for 32 bits\\n\",\"maxelfsize\":268435456}");

  // An index no core has is refused as the AWG module refuses it.
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, -1, nullptr, r.record), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(r.record->elf, nullptr);
  EXPECT_EQ(r.record->elfSize, 0u);
  EXPECT_EQ(messagesOf(*r.record), "Error: AWG index -1 is out of range.");
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, INT32_MIN, nullptr, r.record),
            QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(messagesOf(*r.record), "Error: AWG index -2147483648 is out of range.");

  // Without keyword arguments a TQAWG has no sample rate.
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", "TQAWG8", nullptr, 0, nullptr, r.record), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(messagesOf(*r.record), "Error: 'samplerate' is mandatory for TQAWG.");
  EXPECT_EQ(qxAPICompileWavL("var y = z;", "VTRLI", nullptr, 0, nullptr, r.record), QX_ERROR_GENERAL);
  EXPECT_EQ(messagesOf(*r.record).rfind("Error: Compilation failed: ", 0), 0u);
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, 0, "[1]", r.record), QX_ERROR_INVALID_ARGUMENT);
}

// The report and the errors quote the program, whose bytes need not be UTF-8:
// the record stays valid JSON (a strict parser reads it) with U+FFFD in their
// place.
TEST(CompileFunctions, AProgramThatIsNotUtf8GivesAValidRecord) {
  CompileRecord r;
  for (char const* program : {"var x = 1;\n// caf\xE9\nx = x + 5000000000;", "playWave(1, \"caf\xE9\");"}) {
    qxAPICompileWavL(program, "VTRLI", nullptr, 0, nullptr, r.record);
    ASSERT_NE(r.record->extra, nullptr);
    boost::system::error_code failed;
    auto const parsed = boost::json::parse(r.record->extra, failed);
    ASSERT_FALSE(failed) << failed.message() << ": " << r.record->extra;
    auto const messages = std::string(parsed.as_object().at("messages").as_string());
    EXPECT_EQ(messages.find("\xE9"), std::string::npos) << messages;
  }
  EXPECT_NE(messagesOf(*r.record).find("caf\xEF\xBF\xBD"), std::string::npos) << r.record->extra;
}

TEST(CompileFunctions, NullArgumentsLeaveTheRecordAlone) {
  CompileRecord r;
  ASSERT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, 0, nullptr, r.record), QX_SUCCESS);
  auto const* elf = r.record->elf;
  EXPECT_EQ(qxAPICompileWavL(nullptr, "VTRLI", nullptr, 0, nullptr, r.record), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", nullptr, nullptr, 0, nullptr, r.record), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPICompileWavL("var x = 1;", "VTRLI", nullptr, 0, nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(r.record->elf, elf);
  qxAPIDeallocateCompileResult(nullptr);
}

}  // namespace
