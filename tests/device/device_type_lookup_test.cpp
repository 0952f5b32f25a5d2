#include <map>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/device_type_lookup.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

// Answers string nodes from a table and counts the reads.
class FakeSession : public StringNodeReader {
 public:
  std::string getString(const NodePath& path) override {
    reads.push_back(path.string());
    if (failNext) {
      failNext = false;
      BOOST_THROW_EXCEPTION(QXTimeoutException("timed out"));
    }
    auto it = nodes.find(path.string());
    if (it == nodes.end()) {
      BOOST_THROW_EXCEPTION(QXNotFoundException("no node " + path.string()));
    }
    return it->second;
  }

  void setDevice(const std::string& type, const std::string& options) {
    nodes["/dev1234/features/devtype"] = type;
    nodes["/dev1234/features/options"] = options;
  }

  std::map<std::string, std::string> nodes;
  std::vector<std::string> reads;
  bool failNext = false;
};

struct Lookup {
  const char* type;
  const char* options;
  DeviceTypeCode code;
  const char* parsedOptions;
  const char* warning;  // "" when nothing is logged at warning severity
};

TEST(DeviceTypeLookup, ReportsWhatItDoesNotKnow) {
  const std::string hint = ". Consider upgrading to a newer Meridan version.";
  const Lookup cases[] = {
      {"JVLI", "IA\nMD", DeviceTypeCode::JVLI, "IA,MD", ""},
      {"JVLI", "IA\nXYZ\nABC", DeviceTypeCode::JVLI, "IA", "Unrecognized option(s) for device dev1234: ABC, XYZ"},
      {"JVLI", "AWG\n\nDIG", DeviceTypeCode::JVLI, "AWG,DIG", ""},
      {"JVLI", "AWG\n \nDIG", DeviceTypeCode::JVLI, "AWG,DIG", "Unrecognized option(s) for device dev1234:  "},
      {"JVLI", "AWG\nAWG", DeviceTypeCode::JVLI, "AWG", "Unrecognized option(s) for device dev1234: AWG"},
      {"KX4LI", "JV\nXYZ", DeviceTypeCode::KX4LI, "JVK", "Unrecognized option(s) for device dev1234: JV, XYZ"},
      {"RHVXYZ", "XYZ", DeviceTypeCode::UNKNOWN, "", "The type of device dev1234 ('RHVXYZ') is unknown to Meridan"},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.setDevice(c.type, c.options);
    testing::LogCapture log;
    const auto type = getDeviceType(session, "dev1234");
    EXPECT_EQ(type.code(), c.code) << c.options;
    EXPECT_EQ(getOptionsAsString(type, ","), c.parsedOptions) << c.options;
    EXPECT_EQ(session.reads, (std::vector<std::string>{"/dev1234/features/devtype", "/dev1234/features/options"}));
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      if (r.severity == logging::Severity::warning) warnings.push_back(r.message);
    }
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << c.options;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning + hint}) << c.options;
    }
  }
}

TEST(DeviceTypeLookup, EmptyTypes) {
  FakeSession session;
  EXPECT_EQ(getDeviceType(session, "").code(), DeviceTypeCode::NONE);
  EXPECT_TRUE(session.reads.empty());

  session.setDevice("", "AWG");
  testing::LogCapture log;
  EXPECT_EQ(getDeviceType(session, "dev1234").code(), DeviceTypeCode::NONE);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].severity, logging::Severity::debug);
  EXPECT_EQ(log.records()[0].message, "Unexpected empty device type received from the data server.");
}

TEST(DeviceTypeLookup, SessionFailuresPassThrough) {
  FakeSession session;
  EXPECT_THROW(getDeviceType(session, "dev1234"), QXNotFoundException);
}

TEST(LazyDeviceType, ReadsOnceAndRetriesAfterFailure) {
  FakeSession session;
  session.setDevice("RHVQA4", "16W");
  LazyDeviceType lazy(session, "dev1234");
  EXPECT_TRUE(session.reads.empty());

  session.failNext = true;
  EXPECT_THROW(lazy.get(), QXTimeoutException);
  EXPECT_EQ(lazy.get().code(), DeviceTypeCode::RHVQA4);
  const auto reads = session.reads.size();
  EXPECT_TRUE(lazy.get().hasOption(DeviceOption::W16));
  EXPECT_EQ(session.reads.size(), reads);

  LazyDeviceType known(DeviceType("JVIA", ""));
  EXPECT_EQ(known.get().code(), DeviceTypeCode::JVIA);
}

}  // namespace
}  // namespace tolva
