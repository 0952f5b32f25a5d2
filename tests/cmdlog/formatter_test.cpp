#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/errors/exception.h"
#include "cmdlog/api_command_formatter.h"
#include "cmdlog/api_commands_info.h"
#include "cmdlog/module_commands_info.h"
#include "cmdlog/script_literals.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, seconds time, milliseconds extra = {}) { return day + time + extra; }

TEST(ApiCommandFormatterFactory, UnknownStylesFallBackToTelnetWithOneError) {
  SetDoubleInfo const set("/p", 0.5);
  {
    testing::LogCapture capture;
    auto formatter = makeApiCommandFormatter(5);
    EXPECT_EQ(formatter->format(set), "set /p 0.50000000");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, logging::Severity::error);
    EXPECT_EQ(records[0].message, "Unknown format type for logger. Will fall back to default.");
  }
  {
    testing::LogCapture capture;
    auto formatter = makeApiCommandFormatter(4);
    EXPECT_EQ(formatter->format(set), "p(0.50000000)");
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(VectorParamsFormat, NamesTellElementTypeAndLength) {
  struct Case {
    VectorParams params;
    char const* name;
  };
  Case const cases[] = {
      {{0, 1}, "vector_uint8_1"},           {{1, 2}, "vector_uint16_2"},        {{2, 3}, "vector_uint32_3"},
      {{3, 4}, "vector_uint64_4"},          {{4, 5}, "vector_float_5"},         {{5, 1024}, "vector_double_1024"},
      {{6, 0}, "vector_asciiz_0"},          {{7, 7}, "vector_complex_float_7"}, {{8, 100}, "vector_complex_double_100"},
      {{9, 3}, "vector_unknown_3"},         {{0xffffffff, 18446744073709551615ull}, "vector_unknown_18446744073709551615"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.params), c.name);
  }
  // A text specification is accepted and changes nothing.
  EXPECT_EQ(fmt::format("{:>30}", VectorParams{5, 8}), "vector_double_8");
}

TEST(FormatterClock, HeaderShowsTheStartSecondInUtcWhateverTheLocalZone) {
  char const* old = std::getenv("TZ");
  std::string const saved = old ? old : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  auto const clock = [] { return at(sys_days{2024y / 1 / 2}, 3h + 4min + 5s, 999ms); };
  EXPECT_EQ(makeApiCommandFormatter(0, clock)->header(), "# Log sequence recorded on 2024/01/02 03:04:05");
  EXPECT_EQ(makeApiCommandFormatter(1, clock)->header(), "% Log sequence recorded on 2024/01/02 03:04:05");
  // Before 1970 the second is still the one that began earlier.
  auto const early = [] { return at(sys_days{1969y / 12 / 31}, 23h + 59min + 59s, 500ms); };
  EXPECT_EQ(makeApiCommandFormatter(0, early)->header(), "# Log sequence recorded on 1969/12/31 23:59:59");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FormatterClock, WithoutAClockTheSystemClockIsRead) {
  auto const before = floor<seconds>(system_clock::now());
  std::string const header = makeApiCommandFormatter(0)->header();
  auto const after = system_clock::now();
  std::tm tm{};
  ASSERT_NE(strptime(header.c_str(), "# Log sequence recorded on %Y/%m/%d %H:%M:%S", &tm), nullptr) << header;
  auto const shown = system_clock::from_time_t(timegm(&tm));
  EXPECT_LE(before, shown);
  EXPECT_LE(shown, after);
}

TEST(ModuleRecords, DecorationLastsOneRecordOnly) {
  for (unsigned style : {1u, 2u, 3u}) {
    auto formatter = makeApiCommandFormatter(style);
    ModuleStopInfo const stop;
    auto decorated = formatter->format(DecoratedModuleCommandInfo("scan", stop));
    auto plain = formatter->format(stop);
    ASSERT_TRUE(decorated && plain);
    EXPECT_NE(decorated->find("scan"), std::string::npos) << style;
    EXPECT_EQ(plain->find("scan"), std::string::npos) << style;
  }
}

TEST(ModuleRecords, UnknownModuleTypeFailsTheRecordAndKeepsACollectedTransaction) {
  for (unsigned style = 0; style < 5; ++style) {
    auto formatter = makeApiCommandFormatter(style);
    EXPECT_THROW(formatter->format(ModuleCreateInfo("h", static_cast<CoreModuleType>(99))), Exception) << style;
  }
  auto formatter = makeApiCommandFormatter(2);
  EXPECT_EQ(formatter->format(TransactionBeginInfo()), std::nullopt);
  EXPECT_EQ(formatter->format(TransactionalSetIntInfo("/p", 1)), std::nullopt);
  EXPECT_THROW(formatter->format(ModuleCreateInfo("h", static_cast<CoreModuleType>(99))), Exception);
  EXPECT_EQ(formatter->format(TransactionEndInfo()), "daq.set([\n             ['/p', 1],\n        ])");
}

// Independent readers of the MATLAB and C# literals the formatters write.
std::string readMatlab(std::string_view expression) {
  std::string value;
  std::size_t i = 0;
  bool const bracketed = !expression.empty() && expression[0] == '[';
  if (bracketed) ++i;
  while (i < expression.size()) {
    char const c = expression[i];
    if (c == ' ' || c == ']') {
      ++i;
    } else if (expression.substr(i, 8) == "char(10)") {
      value += '\n';
      i += 8;
    } else if (expression.substr(i, 8) == "char(13)") {
      value += '\r';
      i += 8;
    } else if (c == '\'') {
      for (++i;; ++i) {
        if (i >= expression.size()) throw std::runtime_error("open literal");
        if (expression[i] == '\n' || expression[i] == '\r') throw std::runtime_error("line break in literal");
        if (expression[i] != '\'') {
          value += expression[i];
        } else if (i + 1 < expression.size() && expression[i + 1] == '\'') {
          value += '\'';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      if (!bracketed && i != expression.size()) throw std::runtime_error("text after literal");
    } else {
      throw std::runtime_error("unexpected character");
    }
  }
  return value;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the content of a C# "…" literal; a raw line terminator or quote is an error.
std::string readDotNet(std::string_view content) {
  std::string value;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char const c = content[i];
    if (c == '\n' || c == '\r' || c == '"') throw std::runtime_error("literal ends here");
    if (content.substr(i, 2) == "\xC2\x85" || content.substr(i, 3) == "\xE2\x80\xA8" ||
        content.substr(i, 3) == "\xE2\x80\xA9") {
      throw std::runtime_error("raw line terminator");
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    char const e = content.at(++i);
    switch (e) {
      case '\\': value += '\\'; break;
      case '"': value += '"'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 'u':
        appendUtf8(value, std::stoul(std::string(content.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        break;
      default: throw std::runtime_error("unknown escape");
    }
  }
  return value;
}

TEST(ScriptLiterals, HostileTextsReadBackUnchanged) {
  std::string const values[] = {
      "", "plain", "it's", "''", "a\nb", "\n", "\r\n", "x\n\n'y'\r", "back\\slash\\", "say \"hi\"\t",
      std::string("nul\0inside", 10), "\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xA7", "\xff\xfe", "');delete('x",
  };
  for (auto const& v : values) {
    EXPECT_EQ(readMatlab(cmdlog::matlabLiteral(v)), v) << cmdlog::matlabLiteral(v);
    EXPECT_EQ(readDotNet(cmdlog::dotNetQuoted(v)), v) << cmdlog::dotNetQuoted(v);
  }
  EXPECT_EQ(cmdlog::matlabLiteral("it's"), "'it''s'");
  EXPECT_EQ(cmdlog::matlabLiteral("a\nb"), "['a' char(10) 'b']");
  EXPECT_EQ(cmdlog::dotNetQuoted("say \"hi\""), "say \\\"hi\\\"");
  EXPECT_EQ(cmdlog::pythonQuoted("a'b\nc\\d"), "a\\'b\\nc\\\\d");
  EXPECT_EQ(cmdlog::pythonQuoted("say \"hi\"\t"), "say \"hi\"\t");
}

}  // namespace
}  // namespace tolva
