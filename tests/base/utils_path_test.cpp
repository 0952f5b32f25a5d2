#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utils/path_utils.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PathHelpers, Normalize) {
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {{" dev12/Demods/0/ ", "/DEV12/DEMODS/0"}, {"/", ""}, {"   ", ""}, {"///", ""},
                     {"Dev1", "/DEV1"},                       {"/dev1//", "/DEV1/"}, {"", ""}};
  for (auto const& c : cases) {
    EXPECT_EQ(normalizeCopyPath(c.in), c.out) << c.in;
  }
}

TEST(PathHelpers, Tests) {
  EXPECT_TRUE(isValidPathExpression(""));
  EXPECT_TRUE(isValidPathExpression(" /dev1/* "));
  EXPECT_FALSE(isValidPathExpression("/dev1/demods/0,/dev2"));
  EXPECT_FALSE(isValidPathExpression("/dev1/x.y"));
  EXPECT_FALSE(isValidPathExpression("/dev1 /x"));
  EXPECT_FALSE(isValidPathExpression("/d\xc3\xa4v"));

  EXPECT_TRUE(isDeviceWildcard("/dev12/demods/*/sample"));
  EXPECT_TRUE(isDeviceWildcard("/*/demods/0"));
  EXPECT_TRUE(isDeviceWildcard("*"));
  EXPECT_FALSE(isDeviceWildcard("/dev12/demods/*"));
  EXPECT_TRUE(isBlanketWildcard("/*"));
  EXPECT_FALSE(isBlanketWildcard("/*/"));
  EXPECT_FALSE(isBlanketWildcard(" /*"));

  EXPECT_TRUE(isWellFormedDeviceSerial("DEV8"));
  EXPECT_FALSE(isWellFormedDeviceSerial("dev"));
  EXPECT_FALSE(isWellFormedDeviceSerial("dev12 "));
  EXPECT_TRUE(isWellFormedDeviceList(" dev1 , dev2 "));
  EXPECT_FALSE(isWellFormedDeviceList("dev1,"));
  EXPECT_FALSE(isWellFormedDeviceList("dev1,,dev2"));
  EXPECT_TRUE(isWellFormedDeviceList(""));

  EXPECT_TRUE(isAbsolutePath("/DEV12/x"));
  EXPECT_TRUE(isAbsolutePath("/qx/about"));
  EXPECT_FALSE(isAbsolutePath("/dev12"));
  EXPECT_TRUE(isRawPath("/dev1/rawdata"));
  EXPECT_TRUE(isRawPath("/QX/raw/x"));
  EXPECT_TRUE(isRawCalibrationPath("/dev1/RAW/calibration/x"));
  EXPECT_FALSE(isRawCalibrationPath("/qx/raw/calibration"));
  EXPECT_TRUE(isQxPath("/Qx/x"));
  EXPECT_TRUE(isNonZeroChannelPattern("/dev1/demods/3"));
  EXPECT_FALSE(isNonZeroChannelPattern("/dev1/demods/0/x"));
  EXPECT_TRUE(containsDemodsString("/dev1/DeMods/0"));
  EXPECT_FALSE(containsDemodsString("/dev1/demods"));
}

TEST(PathHelpers, SplittingAndExtraction) {
  EXPECT_THAT(splitPaths(",/a ,\n\n /b,"), ElementsAre("/a", "/b"));
  EXPECT_THAT(splitPaths(""), IsEmpty());
  EXPECT_EQ(extractLast("/dev1/demods/0/sample  "), "sample");
  EXPECT_EQ(extractLast("/dev1/"), "");
  EXPECT_EQ(extractLast(" abc "), " abc");
  EXPECT_EQ(extractLast(""), "");
  EXPECT_EQ(extractDeviceName("/dev12/demods"), "dev12");
  EXPECT_EQ(extractDeviceName("dev12/x"), "ev12");
  EXPECT_EQ(extractDeviceName("/"), "");
  EXPECT_EQ(makeAbsolutePath("dev1", ""), "/dev1/");
  EXPECT_EQ(makeAbsolutePath("dev1", "x"), "/dev1/x");
  EXPECT_EQ(makeAbsolutePath("dev1", "/x"), "/dev1/x");
  EXPECT_EQ(getRelativePath("/DEV1/x"), "x");
  EXPECT_EQ(getRelativePath("/qx/about"), "about");
  EXPECT_EQ(getRelativePath("/dev1"), "/dev1");
  for (auto [in, out] : {std::pair{"/dev1/demods/0", "/dev2/demods/0"}, {"/dev1", "/dev2"}, {"", "/dev2"}}) {
    std::string path = in;
    replaceDeviceId(path, "dev2");
    EXPECT_EQ(path, out);
  }
}

TEST(PathHelpers, WildcardExpressions) {
  auto const plain = makePathRegex("/dev1/demods/*", false);
  EXPECT_TRUE(isBranch("/DEV1/demods/0", plain));
  EXPECT_FALSE(isBranch("/dev1/demods/0/sample", plain));
  auto const subtree = makePathRegex("/dev1/demods/*", true);
  EXPECT_TRUE(isBranch("/dev1/demods/0/sample", subtree));
  EXPECT_TRUE(isBranch("/dev1/demods/", subtree));
  EXPECT_TRUE(isBranch("/dev1/demodsx", makePathRegex("/dev1/demods", true)));

  auto const replaced = makePathRegexReplaceDeviceWildcard("/*/demods/0", "dev12", false);
  EXPECT_TRUE(isBranch("/dev12/demods/0", replaced));
  EXPECT_FALSE(isBranch("/dev13/demods/0", replaced));
  EXPECT_TRUE(isBranch("/dev12/x", makePathRegexReplaceDeviceWildcard("/d*/x", "dev12", false)));
  EXPECT_TRUE(isBranch("/dev12/a", makePathRegexReplaceDeviceWildcard("*", "dev12", false)));
  EXPECT_FALSE(isBranch("/dev13/a", makePathRegexReplaceDeviceWildcard("*", "dev12", false)));
  EXPECT_THROW(makePathRegex("/dev1/(x", false), boost::regex_error);
}

TEST(PathHelpers, NodePathRegex) {
  NodePathRegex const re("/dev1/demods/*");
  EXPECT_TRUE(re.match("/DEV1/demods/0"));
  EXPECT_TRUE(re.match("/dev1/demods/0/sample"));
  EXPECT_FALSE(re.match("/dev1/demods/"));
  EXPECT_FALSE(re.match("/dev1/demods"));
  EXPECT_FALSE(re.leavesMatch("/dev1/demods/0"));
  EXPECT_TRUE(re.leavesMatch("/dev9/x/*"));

  boost::match_results<std::string::const_iterator> results;
  std::string const path = "/dev1/demods/0/sample";
  ASSERT_TRUE(re.match(path, results));
  EXPECT_EQ(results[1].str(), "/dev1/demods/0");
  EXPECT_EQ(results[2].str(), "/sample");

  EXPECT_TRUE(NodePathRegex("/dev1/de*s/0").match("/dev1/des/0"));
  NodePathRegex const empty("");
  EXPECT_TRUE(empty.match(""));
  EXPECT_TRUE(empty.match("/anything"));
  EXPECT_FALSE(empty.match("x"));
}

}  // namespace
}  // namespace tolva
