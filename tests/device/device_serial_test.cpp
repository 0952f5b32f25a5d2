#include <sstream>
#include <unordered_set>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/device_serial.h"
#include "device/path_tokens.h"

namespace tolva {
namespace {

std::string failureOf(const std::string& text) {
  try {
    DeviceSerial serial(text);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(DeviceSerial, AcceptedForms) {
  for (const char* text : {"DEV1234", "dev1234", "Dev1234", "1234", "0001234"}) {
    DeviceSerial serial{std::string(text)};
    EXPECT_EQ(serial.number(), 1234u) << text;
    EXPECT_EQ(serial.toString(), "DEV1234");
    EXPECT_EQ(serial.toStringLowerCase(), "dev1234");
  }
  EXPECT_EQ(DeviceSerial(0).toString(), "DEV0");
  EXPECT_EQ(DeviceSerial(std::string("DEV4294967295")).number(), 4294967295u);
}

TEST(DeviceSerial, MalformedTexts) {
  EXPECT_EQ(failureOf(""), "Empty device serial supplied.");
  for (const char* text : {"DEV", "dev12a", "12 34", "+12", "-12", "dev\xc3\xa9"}) {
    EXPECT_EQ(failureOf(text), std::string("Invalid device serial supplied ('") + text + "').");
  }
  EXPECT_THROW(DeviceSerial(std::string("DEV4294967296")), boost::bad_lexical_cast);
  EXPECT_THROW(DeviceSerial(std::string("4294967296")), boost::bad_lexical_cast);
}

TEST(DeviceSerial, FromPath) {
  for (const char* path : {"/dev1234/demods/0/sample", "dev1234", "//dev1234"}) {
    EXPECT_EQ(DeviceSerial::fromPath(path).number(), 1234u) << path;
  }
  for (const char* path : {"/", ""}) {
    try {
      DeviceSerial::fromPath(path);
      FAIL() << path;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Can't extract device serial from path ") + path);
    }
  }
  try {
    DeviceSerial::fromPath("/qx/about");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid device serial supplied ('qx').");
  }
}

TEST(DeviceSerial, OrderingHashingAndStreams) {
  EXPECT_EQ(DeviceSerial(5), DeviceSerial(std::string("dev5")));
  EXPECT_TRUE(DeviceSerial(5) < DeviceSerial(40));
  std::unordered_set<DeviceSerial> set{DeviceSerial(7), DeviceSerial(std::string("DEV7"))};
  EXPECT_EQ(set.size(), 1u);

  std::istringstream in("dev42 bogus");
  DeviceSerial serial(1);
  in >> serial;
  EXPECT_EQ(serial.number(), 42u);
  EXPECT_THROW(in >> serial, Exception);
  EXPECT_EQ(serial.toString(), "DEV42");  // unchanged after the failure
  try {
    in >> serial;  // nothing left: the empty word
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Empty device serial supplied.");
  }
  std::ostringstream out;
  out << serial;
  EXPECT_EQ(out.str(), "DEV42");
}

TEST(PathTokens, Tokenize) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(tokenizePath("/dev1234//demods/0/"), (V{"dev1234", "demods", "0"}));
  EXPECT_EQ(tokenizePath("///"), V{});
  EXPECT_EQ(tokenizePath(""), V{});
  const std::string path = "a/b";
  EXPECT_EQ(tokenizePath(path)[1].data(), path.data() + 2);  // views into the path
}

}  // namespace
}  // namespace tolva
