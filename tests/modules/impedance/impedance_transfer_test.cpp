// The impedance module's transfer of a compensation into the instrument and its compensation files, against
// the simulated JVIA: the blob the instrument keeps is read back with the blob reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "modules/impedance/calib_fixtures.h"
#include "modules/impedance/impedance_fixture.h"
#include "support/file_size_limit.h"

namespace tolva::testing {
namespace {

using detail::ImpMessageType;
namespace fs = std::filesystem;

// Runs the module's transfer, save and load directly on the test's thread, with the module never
// started and dev7000 already set. A test seeds the state through Inspect or the server's store,
// calls toDevice, saveToFile or loadFromFile, and then checks the returned bool, the last message
// and what the simulated instrument or the folder holds. A failure is expected to leave the stored
// blob empty, or the earlier file as it was. The tests share no state but the name of a temporary
// folder, which is emptied before a test and removed after it.
struct ImpedanceTransfer : ImpedanceFixture {
  // The members are initialised in the order of their declaration: the module first, then the
  // reference to its messages, then the folder's path, so the body can use all three. Setting the
  // device here fills the JV range lists that a transfer takes its ranges from.
  ImpedanceTransfer() : module(makeModule()), messages(Inspect::messages(*module)) {
    Inspect::setDevice(*module, "dev7000");
    fs::remove_all(directory);
    fs::create_directories(directory);
  }
  ~ImpedanceTransfer() override { fs::remove_all(directory); }

  // The node holds a variant, and std::get throws if it is not a vector, so a node of the wrong
  // type fails the test instead of passing for an empty blob.
  std::vector<std::uint8_t> stored(std::string const& kind = "user") {
    auto const node = server.store().find("/dev7000/raw/impedance/calib/" + kind + "/binarydata");
    return std::get<sim::VectorValue>(node->value).bytes;
  }
  // Gives an empty text when there is no message yet, so it can be streamed into a failing
  // assertion at any time.
  std::string lastText() const { return messages.items.empty() ? std::string() : messages.items.back().second; }
  // A file that cannot be opened reads as an empty vector, so comparing it with expected bytes
  // that are not empty also shows that it exists.
  static std::vector<std::uint8_t> readFile(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A measured SO compensation of the JV user list: one trace, short and open.
  void measuredSo() {
    auto& p = Inspect::params(*module);
    p.mode = ImpedanceCalibMode::so;
    auto& traces = Inspect::traces(*module);
    // Starting from a new object lets a test call this repeatedly: a header or trace spoilt in the
    // round before does not survive.
    traces = CalibTraces();
    traces.header.mode = ImpedanceCalibMode::so;
    traces.header.device = "dev7000";
    traces.writeDefaultFreqLimitsMinimumCurrentRange();
    CalibTraces::CalibTrace trace("", 3);
    // Short and open both hold one value per frequency, three here; a file whose counts differ is
    // refused on loading. The trace is given no current or voltage range, since the transfer adds
    // them.
    trace.frequency = {1e3, 1e4, 1e5};
    trace.shortData = {{0.1, 0.01}, {0.1, 0.1}, {0.1, 1.0}};
    trace.openData = {{1e9, -1e8}, {1e8, -1e7}, {1e7, -1e6}};
    trace.openRC = {1e18, 0};
    traces.traces = {trace};
  }

  std::shared_ptr<ImpedanceModule> module;
  // Refers into the module, so it must stay declared after the pointer that keeps the module
  // alive.
  detail::Messages& messages;
  // The process id keeps test processes that run at the same time out of each other's folder.
  fs::path directory = fs::temp_directory_path() / ("impedance_files_" + std::to_string(::getpid()));
};

TEST_F(ImpedanceTransfer, WithoutAMeasuredCompensationNothingIsWritten) {
  EXPECT_FALSE(module->toDevice());
  ASSERT_EQ(messages.items.size(), 1u);
  // Nothing measured counts as a warning, while the refusals of data that cannot be transferred
  // are errors.
  EXPECT_EQ(messages.items[0].first, ImpMessageType::Warning);
  EXPECT_EQ(lastText(), "No calibration data available. Perform calibration first.");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(integer("/dev7000/system/impedance/calib/user/valid"), 0);
}

TEST_F(ImpedanceTransfer, ACompleteCompensationIsWrittenOnceAndTheUnitSwitchedToIt) {
  measuredSo();
  // Both nodes are put to 0 first, so that the 1 found in them afterwards can only come from the
  // transfer.
  setup.setInt(NodePath("/dev7000/imps/0/calib/user/enable"), 0);
  setup.setInt(NodePath("/dev7000/imps/0/auto/bw"), 0);
  ASSERT_TRUE(module->toDevice()) << lastText();
  EXPECT_EQ(lastText(), "Transfer to device succeeded.");
  auto const blob = stored();
  CalibTraces back;
  back.parseCalibTraceBlob(blob);
  ASSERT_EQ(back.traces.size(), 1u);
  EXPECT_EQ(back.header.mode, ImpedanceCalibMode::so);
  // The seeded trace had no ranges: 0.01 and 3 were filled in by the transfer from the user range
  // list.
  EXPECT_EQ(back.traces[0].currentRanges, std::vector<float>{0.01f});
  EXPECT_EQ(back.traces[0].voltageRanges, std::vector<float>{3.0f});
  EXPECT_EQ(back.traces[0].frequency, (std::vector<double>{1e3, 1e4, 1e5}));
  EXPECT_EQ(back.traces[0].shortData, Inspect::traces(*module).traces[0].shortData);
  EXPECT_EQ(integer("/dev7000/system/impedance/calib/user/valid"), 1);
  EXPECT_EQ(integer("/dev7000/imps/0/calib/user/enable"), 1);
  EXPECT_EQ(integer("/dev7000/imps/0/auto/bw"), 1);
  // A second transfer without a new step writes the same blob: the ranges are not appended again. Only the
  // header's time of the transfer (whole seconds, 32 bytes at offset 40) may have moved on.
  ASSERT_TRUE(module->toDevice());
  auto const withoutTime = [](std::vector<std::uint8_t> bytes) {
    // The time field ends at 40 + 32 = 72, so a shorter blob is left untouched rather than written
    // past its end.
    if (bytes.size() >= 72) std::fill_n(bytes.begin() + 40, 32, std::uint8_t{0});
    return bytes;
  };
  EXPECT_EQ(withoutTime(stored()), withoutTime(blob));
}

TEST_F(ImpedanceTransfer, ACompensationWithoutAMeasuredRangeIsNeitherWrittenNorEnabled) {
  // A load compensation whose steps measured no current range: no trace, so an empty blob.
  measuredSo();
  // The mode is kept in two places, the parameters and the traces' header, and both are changed so
  // that they agree.
  Inspect::params(*module).mode = ImpedanceCalibMode::l;
  Inspect::traces(*module).header.mode = ImpedanceCalibMode::l;
  Inspect::traces(*module).traces.clear();
  Inspect::userRanges(*module).clear();
  setup.setInt(NodePath("/dev7000/imps/0/calib/user/enable"), 0);
  EXPECT_FALSE(module->toDevice());
  EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
  EXPECT_EQ(lastText(), "Transfer to device. No compensation data to transfer.");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(integer("/dev7000/system/impedance/calib/user/valid"), 0);
  // The unit must not be switched to a compensation that was never written, so the enable node
  // stays at the 0 set above.
  EXPECT_EQ(integer("/dev7000/imps/0/calib/user/enable"), 0);
}

TEST_F(ImpedanceTransfer, AParameterSetDuringTheTransferInterruptsIt) {
  measuredSo();
  // No module thread runs here, so the test raises the flag itself, and has to lower it again
  // before the second attempt.
  Inspect::interrupt(*module) = true;
  EXPECT_FALSE(module->toDevice());
  EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
  EXPECT_EQ(lastText(), "Transfer to device. File download interrupted.");
  EXPECT_TRUE(stored().empty());
  Inspect::interrupt(*module) = false;
  // The interruption cost no data: the same measured traces are transferred without measuring
  // again.
  EXPECT_TRUE(module->toDevice()) << lastText();
}

TEST_F(ImpedanceTransfer, AForcedCountOnAnEmptyRangeListWritesNothing) {
  measuredSo();
  // The header and the measured trace are intact, but the list has no entry left that could give
  // the trace its ranges.
  Inspect::userRanges(*module).clear();
  EXPECT_FALSE(module->toDevice());
  EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
  EXPECT_TRUE(stored().empty());
}

TEST_F(ImpedanceTransfer, AModeOrInputWithoutANameInTheDocumentIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    char const* what;
    // A plain function pointer is enough, because the lambdas below capture nothing and get the
    // module as their argument.
    void (*spoil)(ImpedanceModule&);
    char const* message;
  };
  Case const cases[] = {
      {"current input 3", [](ImpedanceModule& m) { Inspect::params(m).currentInput = 3; },
       "Transfer to device. Invalid number for impedance input."},
      {"voltage input 5", [](ImpedanceModule& m) { Inspect::params(m).voltageInput = 5; },
       "Transfer to device. Invalid number for impedance input."},
      {"mode 12", [](ImpedanceModule& m) { Inspect::traces(m).header.mode = static_cast<ImpedanceCalibMode>(12); },
       "Transfer to device. Unknown compensation mode."},
  };
  for (auto const& c : cases) {
    measuredSo();
    // measuredSo renews the traces and their header but not the inputs, so an input spoilt in the
    // round before is put back here; otherwise the mode case would fail with the input's message.
    Inspect::params(*module).currentInput = 0;
    Inspect::params(*module).voltageInput = 0;
    c.spoil(*module);
    EXPECT_FALSE(module->toDevice()) << c.what;
    EXPECT_EQ(messages.items.back().first, ImpMessageType::Error) << c.what;
    EXPECT_EQ(lastText(), c.message) << c.what;
    EXPECT_TRUE(stored().empty()) << c.what;
    EXPECT_EQ(integer("/dev7000/system/impedance/calib/user/valid"), 0) << c.what;
  }
}

TEST_F(ImpedanceTransfer, TheSavedFileEqualsTheStoredDataAcrossFrames) {
  // Three frames of 65472 bytes and a part.
  std::vector<std::uint8_t> data(3 * 65472 + 100);
  // The second term shifts the pattern from frame to frame: byte 0 is 0 while byte 65472, the
  // first of the second frame, is 26. A frame that is repeated, lost or out of order therefore
  // shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
  server.setImpedanceUserData("dev7000", data);
  // The data are there, but the valid node is still 0, and that alone decides the refusal.
  EXPECT_FALSE(module->saveToFile());
  EXPECT_EQ(lastText(), "No valid user compensation found.");
  server.store().set("/dev7000/system/impedance/calib/user/valid", std::int64_t{1});
  Inspect::fileParams(*module, directory.string(), "");
  EXPECT_FALSE(module->saveToFile());
  EXPECT_EQ(lastText(), "Filename cannot be empty. Will not save user compensation.");
  // Parent steps, separators and colons leave the name: the file stays in its folder.
  Inspect::fileParams(*module, (directory / "inner").string(), "../a/b:c");
  fs::create_directories(directory / "inner");
  ASSERT_TRUE(module->saveToFile()) << lastText();
  EXPECT_EQ(lastText(), "Successfully saved user compensation as 'abc.cal'.");
  EXPECT_EQ(readFile(directory / "inner" / "abc.cal"), data);
  EXPECT_FALSE(fs::exists(directory / "a"));
  // The one entry is the folder "inner": neither the parent step nor the separator in the name has
  // created anything beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
}

// Runs `body` on a thread of its own whose view of `folder` is a file system that takes `bytes` at most: a
// memory file system mounted over the folder in a mount namespace of that thread alone, so that nothing else
// the process writes meanwhile meets the limit. Without the right to make one (not as root), the process's
// file size limit stands in while the body runs.
template <class Body>
void inSmallFolder(fs::path const& folder, std::size_t bytes, Body&& body) {
  // unshare acts on the calling thread, so a thread of its own keeps the mount away from the rest
  // of the process. It is joined at once, which is why the lambda can capture by reference. An
  // exception leaving the body would end the process.
  std::thread([&] {
    std::string const size = "size=" + std::to_string(bytes);
    // The order matters: a new namespace first, then its mounts made private so that nothing
    // spreads to the outside, and then the small file system. It starts empty and hides what the
    // folder held. If one of the calls fails, the size limit is used instead.
    bool const own = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount("tolva-small", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
    // The limit is created only for the fallback and ends with this scope, after the body has run.
    std::optional<FileSizeLimit> limit;
    if (!own) limit.emplace(bytes);
    body();
  }).join();
}

TEST_F(ImpedanceTransfer, AFailedSaveKeepsTheFileSavedBefore) {
  server.store().set("/dev7000/system/impedance/calib/user/valid", std::int64_t{1});
  // The folder takes no more than 100,000 bytes: a save of 300,000 fails.
  inSmallFolder(directory, 100000, [&] {
    Inspect::fileParams(*module, directory.string(), "keep");
    std::vector<std::uint8_t> const small(1000, 'a');
    server.setImpedanceUserData("dev7000", small);
    // A failing ASSERT returns from the lambda alone; the rest of the body is skipped, but the
    // thread still ends normally.
    ASSERT_TRUE(module->saveToFile()) << lastText();
    server.setImpedanceUserData("dev7000", std::vector<std::uint8_t>(300000, 'b'));
    EXPECT_FALSE(module->saveToFile());
    EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
    // rfind with position 0 can match at the start only, so this compares the beginning and leaves
    // the system's reason, which follows, open.
    EXPECT_EQ(lastText().rfind("Cannot write file keep.cal. Failed to save compensation data. Failed to write file", 0),
              0u)
        << lastText();
    // The 1000 bytes of the first save are still complete, so the failed one did not truncate the
    // file on its way.
    EXPECT_EQ(readFile(directory / "keep.cal"), small);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
    // A folder that does not exist: the same failure, before anything is written.
    Inspect::fileParams(*module, (directory / "missing").string(), "keep");
    EXPECT_FALSE(module->saveToFile());
    EXPECT_NE(lastText().find("No such file or directory"), std::string::npos) << lastText();
  });
}

TEST_F(ImpedanceTransfer, AnEmptyStoredCompensationIsNotSaved) {
  server.store().set("/dev7000/system/impedance/calib/user/valid", std::int64_t{1});
  server.setImpedanceUserData("dev7000", {});
  Inspect::fileParams(*module, directory.string(), "empty");
  EXPECT_FALSE(module->saveToFile());
  // An empty blob gets the same answer as a valid node of 0, even though the node says 1 here.
  EXPECT_EQ(lastText(), "No valid user compensation found.");
  EXPECT_FALSE(fs::exists(directory / "empty.cal"));
}

TEST_F(ImpedanceTransfer, ALoadedFileWritesTheBlobOfItsTraces) {
  auto const set = workedExampleSet();
  std::vector<unsigned char> json;
  set.calibTracesToJson(json);
  fs::create_directories(directory / "a");
  std::ofstream(directory / "a" / "b:c.cal", std::ios::binary).write(reinterpret_cast<char const*>(json.data()),
                                                                     static_cast<std::streamsize>(json.size()));
  // Loading takes the name as it is, with separator and colon, and finds the file in the
  // subfolder. Saving strips both, so a name that loads need not be the name a save would write
  // to.
  Inspect::fileParams(*module, directory.string(), "a/b:c");
  ASSERT_TRUE(module->loadFromFile()) << lastText();
  EXPECT_EQ(lastText(), "Successfully loaded user compensation 'a/b:c.cal'.");
  CalibTraces back;
  // Loading ends in the instrument, not just in the module: the traces are read back from the
  // stored blob.
  back.parseCalibTraceBlob(stored());
  ASSERT_EQ(back.traces.size(), 1u);
  EXPECT_EQ(back.header.mode, ImpedanceCalibMode::so);
  EXPECT_EQ(back.traces[0].frequency, set.traces[0].frequency);
  EXPECT_EQ(back.traces[0].openData, set.traces[0].openData);
}

TEST_F(ImpedanceTransfer, AFileOfJsonWithABadValueIsReportedWithItsReason) {
  struct Case {
    char const* document;
    char const* reason;
  };
  for (auto const& c : {Case{R"({"HEADER": {"MODE": "SO", "START": "abc"}, "TRACES": []})",
                             "conversion of data to type \"d\" failed"},
                        Case{R"({"HEADER": {"MODE": "SO", "CURRENTINPUT": "X"}, "TRACES": []})",
                             "Invalid input type for current input."}}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load reads it; opening it again in the next round replaces the earlier text.
    std::ofstream(directory / "bad.cal") << c.document;
    Inspect::fileParams(*module, directory.string(), "bad");
    EXPECT_FALSE(module->loadFromFile()) << c.document;
    EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
    EXPECT_EQ(lastText().rfind("Failed to load user compensation 'bad.cal'. ", 0), 0u) << lastText();
    EXPECT_NE(lastText().find(c.reason), std::string::npos) << lastText();
    EXPECT_TRUE(stored().empty());
  }
}

// A damaged file is refused as a whole, with what is damaged: written, its values would reach the instrument as
// NaN or its compensation would lack a range, and the module would report it loaded.
TEST_F(ImpedanceTransfer, AFileThatCannotBeReadWholeIsRefusedWithItsReason) {
  auto const document = [](CalibTraces const& set) {
    std::vector<unsigned char> json;
    set.calibTracesToJson(json);
    return std::string(json.begin(), json.end());
  };
  std::string const whole = document(workedExampleSet());
  // A document with the first occurrence of one of its texts replaced.
  auto const spoilt = [&](std::string const& from, std::string const& to, std::string text = "") {
    // An empty text stands for the worked example's document. The parameter is a copy, so
    // replacing in it leaves the whole document intact for the other cases.
    if (text.empty()) text = whole;
    auto const at = text.find(from);
    // Without this check, a text that no longer occurs would silently hand over an undamaged
    // document.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    std::string document;
    char const* reason;
  };
  Case const cases[] = {
      {spoilt("[[0.05, 0.001] ,", "[[0.05, 0.001, 7] ,"),
       "Illegal impedance value in JSON: value 1 of SHORT in trace 1 holds 3 elements."},
      {spoilt("\"OPENRC\": [1e+18, 0]", "\"OPENRC\": [1e+18]"),
       "Illegal data pair in JSON: OPENRC of trace 1 holds 1 element."},
      {spoilt("[1e-05, 1000]", "[1e-05, 1000, 3]"),
       "Illegal data pair in JSON: entry 3 of FREQLIMIT4T holds 3 elements."},
      // The full set's other two traces would be loaded without the first.
      {spoilt("\"VOLTAGERANGES\": [3]", "\"VOLTAGERANGES\": []", document(fullSet())),
       "Trace 1 is left out: it has no voltage range."},
      {spoilt("\"FREQUENCY\": [1000 ,10000]", "\"FREQUENCY\": []"), "Trace 1 is left out: it has no frequencies."},
      {spoilt(",[0.0512, 0.01]]", "]"), "The SHORT data of trace 1 hold 1 values for its 2 frequencies."},
      {whole.substr(0, whole.size() / 2), "The text is not valid JSON (line 26: expected value)."},
      {R"({"HEADER": {"MODE": "SO"}, "TRACES": []})", "The file holds no compensation trace."},
  };
  for (auto const& c : cases) {
    std::ofstream(directory / "bad.cal", std::ios::binary) << c.document;
    Inspect::fileParams(*module, directory.string(), "bad");
    EXPECT_FALSE(module->loadFromFile()) << c.reason;
    EXPECT_EQ(messages.items.back().first, ImpMessageType::Error);
    // The complete message is compared, so the reason must name the right trace and entry, counted
    // from 1, and nothing else may be reported with it.
    EXPECT_EQ(lastText(), std::string("Failed to load user compensation 'bad.cal'. ") + c.reason +
                              "\nPlease make sure you are using an original compensation file.");
    EXPECT_TRUE(stored().empty()) << c.reason;
  }
  // The whole document loads.
  std::ofstream(directory / "bad.cal", std::ios::binary) << whole;
  // Proves that the refusals above come from the damage and not from the document they were made
  // of.
  EXPECT_TRUE(module->loadFromFile()) << lastText();
}

TEST_F(ImpedanceTransfer, AFileThatIsMissingEmptyOrNotJsonIsNotLoaded) {
  Inspect::fileParams(*module, directory.string(), "");
  EXPECT_FALSE(module->loadFromFile());
  EXPECT_EQ(lastText(), "Please choose a file to load a user compensation.");
  Inspect::fileParams(*module, directory.string(), "missing");
  EXPECT_FALSE(module->loadFromFile());
  EXPECT_EQ(lastText(), "File 'missing.cal' does not exist.");
  std::ofstream(directory / "broken.cal") << "{\"HEADER\": [1, 2";
  Inspect::fileParams(*module, directory.string(), "broken");
  EXPECT_FALSE(module->loadFromFile());
  EXPECT_EQ(lastText(),
            "Failed to load user compensation 'broken.cal'. The text is not valid JSON (line 1: expected ']' or ',')."
            "\nPlease make sure you are using an original compensation file.");
  // Opening the stream is what creates the file; nothing is written, so it has a length of zero.
  std::ofstream(directory / "empty.cal").flush();
  Inspect::fileParams(*module, directory.string(), "empty");
  EXPECT_FALSE(module->loadFromFile());
  EXPECT_EQ(lastText(),
            "Failed to load user compensation 'empty.cal'. The file is empty.\nPlease make sure you are using an "
            "original compensation file.");
  // A folder of the file's name is no file to read.
  fs::create_directories(directory / "folder.cal");
  Inspect::fileParams(*module, directory.string(), "folder");
  EXPECT_FALSE(module->loadFromFile());
  // The path exists, so the answer differs from that for a missing file; it is the opening or
  // reading that fails.
  EXPECT_EQ(lastText(), "Cannot open file 'folder.cal'.");
  // One check at the end covers all five attempts, because a blob written by any of them would
  // still be stored.
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace tolva::testing
