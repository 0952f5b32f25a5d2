// Time bases, device properties, device families, connected devices and the
// upload of real-time programs, over a scripted connection.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/errors/exception.h"
#include "session/client_session.h"
#include "session_fakes.h"

namespace tolva {
namespace {

using testing::FakeConnection;

// Drives a ClientSession over a fake connection and checks both what it returns and how many
// requests that cost. The fixture and the fake share one state object: tests put node values into
// its maps, call the session, then read back the recorded calls and uploaded bytes. An unchanged
// call count is how a test shows that an answer came from storage or that input was refused early.
// Program adds a temporary file on top of the same fixture for the upload tests.
struct Properties : ::testing::Test {
  Properties() {
    auto fake = std::make_unique<FakeConnection>();
    // Must come before the move into the session, which leaves `fake` null. From then on this
    // pointer is how the tests script answers and count calls.
    state = fake->state;
    state->doubles["/qx/clockbase"] = 60e6;
    state->doubles["/dev8/system/properties/timebase"] = 1.0 / 1.8e9;
    state->strings["/qx/devices/connected"] = "DEV123,dev8";
    session = std::make_unique<ClientSession>("127.0.0.1", 8004, std::move(fake), QX_API_VERSION_6);
  }

  std::size_t requests() const { return state->calls.size(); }

  // Returns a sentence when nothing is thrown, so a comparison with an expected message fails in
  // that case too. Exceptions of other types pass through and fail the test.
  std::string failure(std::function<void()> f) {
    try {
      f();
    } catch (Exception const& e) {
      return e.what();
    }
    return "no failure";
  }

  std::shared_ptr<FakeConnection::State> state;
  std::unique_ptr<ClientSession> session;
};

TEST_F(Properties, EachRootCostsOneRequest) {
  EXPECT_EQ(session->getTimeBase("/dev8/demods/0/sample"), 1.0 / 1.8e9);
  // All three spellings have the root dev8, so the first answer serves the other two.
  EXPECT_EQ(session->getTimeBase("dev8"), 1.0 / 1.8e9);
  EXPECT_EQ(session->getTimeBase("/dev8"), 1.0 / 1.8e9);
  EXPECT_EQ(requests(), 1u);
  // The count goes from 1 to 2 here and to 3 for /qx/about/revision; the bare "qx" then finds the
  // stored value.
  EXPECT_EQ(session->getTimeBase("/session/x"), 1.0 / 60e6);
  EXPECT_EQ(session->getTimeBase("/qx/about/revision"), 1.0 / 60e6);
  EXPECT_EQ(session->getTimeBase("qx"), 1.0 / 60e6);
  EXPECT_EQ(requests(), 3u);  // session and qx are roots of their own, on one node
  EXPECT_TRUE(std::isnan(session->getTimeBase("/errors/x")));
  EXPECT_EQ(requests(), 3u);
}

TEST_F(Properties, PathsOfNoKnownRootAreRefused) {
  // "dev8/demods" is refused although plain "dev8" is accepted above: a path of several parts
  // needs its leading slash.
  for (std::string const path : {"/foo/x", "dev8/demods", "", "/dev/x", "devices"}) {
    EXPECT_EQ(failure([&] { session->getTimeBase(path); }), "Could not extract device ID from '" + path + "'.")
        << path;
  }
  // A failed read stores nothing.
  EXPECT_THROW(session->getTimeBase("/dev9/x"), Exception);
  // Same root as the line before. Had the failure been stored, the count would stay at 1; a count
  // of 2 also shows that the refused paths above sent nothing.
  EXPECT_THROW(session->getTimeBase("/dev9/y"), Exception);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(Properties, SystemPropertiesAreReadOnce) {
  state->doubles["/dev8/system/properties/maxdemodrate"] = 14e6;
  EXPECT_EQ(session->getDeviceSystemProperty("/dev8/system/properties/maxdemodrate"), 14e6);
  EXPECT_EQ(session->getDeviceSystemProperty("/dev8/system/properties/maxdemodrate"), 14e6);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Properties, DeviceFamilies) {
  EXPECT_EQ(failure([&] { session->getDeviceFamilyFromPath("/dev*/x"); }), "Device ID must not contain wildcards.");
  EXPECT_EQ(session->getDeviceFamilyFromPath("/qx/x"), "");
  EXPECT_EQ(requests(), 0u);
  state->strings["/dev8/features/devtype"] = "VTRLI";
  state->strings["/dev8/features/options"] = "";
  // The upper-case name is answered from nodes scripted in lower case.
  EXPECT_FALSE(session->getDeviceFamilyFromPath("/DEV8/sigouts/0/on").empty());
  EXPECT_GT(requests(), 0u);
}

// Whole device names count, in any case: dev12 is not connected because
// dev123 is.
TEST_F(Properties, ConnectedDevicesAreWholeNames) {
  struct Case {
    std::string device;
    bool connected;
  };
  // "ev8" is the tail of dev8 and "dev1" the start of DEV123, yet neither matches. The empty name
  // counts as connected.
  for (auto const& c : std::vector<Case>{{"dev123", true}, {"DEV8", true}, {"dev12", false}, {"dev1", false},
                                         {"ev8", false}, {"", true}}) {
    EXPECT_EQ(session->isDeviceConnected(c.device), c.connected) << c.device;
  }
  // With this flag set, dev12, not connected a moment ago, is reported as connected without a
  // request.
  state->kx4 = true;
  auto const before = requests();
  EXPECT_TRUE(session->isDeviceConnected("dev12"));
  EXPECT_EQ(requests(), before);
}

struct Program : Properties {
  // The process id keeps test processes that run at the same time off each other's file.
  std::filesystem::path const file =
      std::filesystem::temp_directory_path() / ("tolva_program_" + std::to_string(::getpid()) + ".mem");
  ~Program() override { std::filesystem::remove(file); }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // programRt reads it. Opening truncates, so a second write replaces the first.
  void write(std::string const& text) { std::ofstream(file) << text; }
};

TEST_F(Program, UploadsWhatFitsTheProgramMemory) {
  write("01 02 03\n04\n");
  // The file holds four byte values over two lines, so a size of 4 is an exact fit and 3, below,
  // is one too few.
  state->ints["/dev8/cpus/0/program"] = 4;
  session->programRt("dev8", file.string());
  EXPECT_EQ(state->lastBytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(state->calls.back().mode, 0);

  state->ints["/dev8/cpus/0/program"] = 3;
  // The bytes of the first upload would otherwise still be here and hide whether the refused one
  // sent anything.
  state->lastBytes.clear();
  EXPECT_EQ(failure([&] { session->programRt("dev8", file.string()); }),
            "Program is too large. Available RAM size 3bytes, needed 4bytes.");
  EXPECT_TRUE(state->lastBytes.empty());
}

TEST_F(Program, UnreadableFilesNameTheirReason) {
  write("01 zz\n");
  EXPECT_EQ(failure([&] { session->programRt("dev8", file.string()); }),
            "Can't read mem file " + file.string() + ". Syntax error in file.");
  std::string big;
  for (int i = 0; i < 65536; ++i) big += "00 ";
  write(big);
  EXPECT_EQ(failure([&] { session->programRt("dev8", file.string()); }),
            "Can't read mem file " + file.string() + ". Too long file.");
  std::filesystem::remove(file);
  EXPECT_EQ(failure([&] { session->programRt("dev8", file.string()); }),
            "Can't read mem file " + file.string() + ". IO error.");
  // The file is read and checked before the device is asked for its memory size, so none of the
  // three failures costs a request.
  EXPECT_TRUE(state->calls.empty());
}

}  // namespace
}  // namespace tolva
