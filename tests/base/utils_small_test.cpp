#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/utils/null_mutex.h"
#include "base/utils/pather.h"
#include "base/utils/platform.h"
#include "base/utils/pretty_name.h"
#include "base/utils/scope_exit.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

TEST(Pather, ExpandsKnownPlaceholdersAndKeepsUnknownOnes) {
  Pather pather("device", "dev2");
  EXPECT_EQ(pather.expand("/$device$/demods/$demod$/rate"), "/dev2/demods/$demod$/rate");
  pather.arg("device", "dev3").multipleArgs("demod", 4);
  EXPECT_EQ(pather.str("/$device$/demods/$demod$/rate"), "/dev3/demods/4/rate");
  EXPECT_EQ(pather.expandPartial("$device$$device$"), "dev3dev3");
}

TEST(Pather, ShortestMatchAndLiteralValues) {
  Pather pather;
  pather.arg("x", "1").arg("y", "2").arg("$x", "Q").arg("v", "$x$");
  EXPECT_EQ(pather.expand("a$x$b$y$c"), "a1b2c");
  // "$$x$" is one placeholder, named "$x".
  EXPECT_EQ(pather.expand("$$x$"), "Q");
  // Inserted values are not expanded again.
  EXPECT_EQ(pather.expand("$v$"), "$x$");
  EXPECT_EQ(pather.expand("no placeholders"), "no placeholders");
  EXPECT_EQ(pather.expand("$ $"), "$ $");
  EXPECT_EQ(Pather().str(), "");
  pather.clear();
  EXPECT_EQ(pather.expand("$x$"), "$x$");
}

TEST(ScopeExit, RunsOnceAndSwallowsExceptions) {
  int runs = 0;
  {
    ScopeExit outer([&] { ++runs; });
    ScopeExit moved(std::move(outer));
  }
  EXPECT_EQ(runs, 1);

  testing::LogCapture capture;
  EXPECT_NO_THROW({ ScopeExit guard([] { throw std::runtime_error("boom"); }); });
  EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::AllOf(::testing::HasSubstr("ScopeExit dtor"),
                                                                        ::testing::HasSubstr("boom"))));
}

TEST(SmallUtilities, NamesAndConstants) {
  EXPECT_EQ(utils::PrettyName<std::uint8_t>::get(), "uint8_t");
  EXPECT_EQ(utils::PrettyName<std::int16_t>::get(), "int16_t");
  EXPECT_EQ(utils::PrettyName<std::uint64_t>::get(), "uint64_t");
  EXPECT_EQ(utils::PrettyName<std::int64_t>::get(), "int64_t");
  EXPECT_FALSE(runningOnJvDevice());
  utils::detail::NullMutex mutex;
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace tolva
