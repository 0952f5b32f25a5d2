// The C module functions against the simulated server, with stub modules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/module_fixture.h"
#include "support/capi_module_fixture.h"

namespace tolva::testing {
namespace {

using ModuleFunctions = ModuleOnSim;

// Checks the C functions that create, set up, run, list and clear a module, mostly on stub modules
// behind the simulated server. A create yields a handle, and the calls after it name the
// connection and that handle together, so a handle means nothing on another connection or after
// its clear. Many tests fill the output variables with marker values first, because what a failed
// call leaves untouched is as much part of the interface as its code. Texts of failures are read
// from the connection right after the call that failed. The last test swaps the stubs for the
// library's own factory.
std::string moduleString(QXConnectionProxy* conn, QXModuleHandle handle, char const* path) {
  // Holds the longest text a test reads back, 65536 characters, with its terminator.
  std::vector<char> buffer(70000);
  unsigned length = 0;
  EXPECT_EQ(qxAPIModGetString(conn, handle, path, buffer.data(), &length, static_cast<unsigned>(buffer.size())),
            QX_SUCCESS)
      << lastError(conn);
  // The reported length counts the terminator: "hello" gives 6 and a string of 5. A length of 0 is
  // caught first, since subtracting from an unsigned 0 would wrap to a huge value.
  return std::string(buffer.data(), length == 0 ? 0 : length - 1);
}

TEST_F(ModuleFunctions, CreatesByNameAndRefusesUnknownNames) {
  EXPECT_EQ(qxAPIModCreate(nullptr, nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
  QXModuleHandle handle = 77;
  // The null name is reported although the connection is null too, so the pointer checks come
  // before the connection check.
  EXPECT_EQ(qxAPIModCreate(nullptr, &handle, nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIModCreate(conn, &handle, "nosuch"), QX_WARNING_NOTFOUND);
  // A refused create does not write to the handle, so the caller keeps the value it had.
  EXPECT_EQ(handle, 77u);
  // The C interface reads the default names only.
  EXPECT_EQ(qxAPIModCreate(conn, &handle, "record"), QX_WARNING_NOTFOUND);
  EXPECT_EQ(qxAPIModCreate(conn, &handle, "saveEngine"), QX_SUCCESS) << lastError(conn);
  EXPECT_NE(handle, 77u);
  QXModuleHandle second = 0;
  EXPECT_EQ(qxAPIModCreate(conn, &second, "trigger"), QX_SUCCESS);
  // Two modules live on one connection at the same time, each with its own handle.
  EXPECT_NE(second, handle);
}

TEST_F(ModuleFunctions, SetsAndGetsParametersOfEachKind) {
  QXModuleHandle const h = create();
  EXPECT_EQ(qxAPIModSetDoubleData(conn, h, "x", 2.5), QX_SUCCESS);
  // Set with the module's name in front and read back without it below: both spellings reach the
  // same parameter.
  EXPECT_EQ(qxAPIModSetIntegerData(conn, h, "/stub/count", -7), QX_SUCCESS);
  QXDoubleData x = 0;
  QXIntegerData count = 0;
  EXPECT_EQ(qxAPIModGetDouble(conn, h, "x", &x), QX_SUCCESS);
  EXPECT_EQ(qxAPIModGetInteger(conn, h, "count", &count), QX_SUCCESS);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(count, -7);

  std::string const longText(70000, 'q');
  EXPECT_EQ(qxAPIModSetString(conn, h, "text", longText.c_str()), QX_SUCCESS);
  // A text of 70000 characters is cut to 65536 while the set reports success, so a caller learns
  // of the loss only by reading back.
  EXPECT_EQ(moduleString(conn, h, "text"), std::string(65536, 'q'));

  // One lone surrogate and one value above U+10FFFF stand between two valid characters. Neither is
  // a character, and both are dropped without an error, which leaves "A" and "é", the latter as
  // two bytes in UTF-8.
  wchar_t const units[] = {0x41, static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0xE9, 0};
  EXPECT_EQ(qxAPIModSetStringUnicode(conn, h, "text", units), QX_SUCCESS);
  EXPECT_EQ(moduleString(conn, h, "text"), "A\xC3\xA9");
  wchar_t wide[8] = {};
  unsigned wideLength = 0;
  EXPECT_EQ(qxAPIModGetStringUnicode(conn, h, "text", wide, &wideLength, 8), QX_SUCCESS);
  // The wide length counts wide characters and the terminator, so two characters give 3.
  EXPECT_EQ(wideLength, 3u);
  EXPECT_EQ(std::wstring(wide), L"A\u00e9");

  std::uint8_t const bytes[] = {'a', 0, 'b'};
  // The length decides, not the pointer: with 0 the bytes are ignored and the text becomes empty.
  EXPECT_EQ(qxAPIModSetByteArray(conn, h, "text", bytes, 0), QX_SUCCESS);
  EXPECT_EQ(moduleString(conn, h, "text"), "");
}

TEST_F(ModuleFunctions, HandsOutTextsAndVectorsOnlyWhereTheyFit) {
  QXModuleHandle const h = create();
  ASSERT_EQ(qxAPIModSetString(conn, h, "text", "hello"), QX_SUCCESS);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  unsigned length = 0;
  // "hello" needs 6 bytes with its terminator. With 5 nothing is copied, not even a part, and the
  // length tells the caller what to allocate for the next try.
  EXPECT_EQ(qxAPIModGetString(conn, h, "text", buffer, &length, 5), QX_ERROR_LENGTH);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(qxAPIModGetString(conn, h, "text", buffer, &length, 6), QX_SUCCESS);
  // Six bytes are compared so that the terminator is checked too.
  EXPECT_EQ(std::memcmp(buffer, "hello", 6), 0);

  std::vector<std::uint8_t> vector(100);
  // The values wrap at 256, for example 86 * 3 = 258 is stored as 2, which is fine for a pattern
  // that is only compared with itself.
  for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_EQ(qxAPIModSetVector(conn, h, "vector", vector.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, 100), QX_SUCCESS)
      << lastError(conn);
  std::vector<std::uint8_t> out(128, 0xEE);
  // The size goes in as the bytes of the buffer and comes back as the bytes needed when they do
  // not fit, here 100.
  std::uint32_t size = 64;
  std::uint32_t type = 99;
  std::uint32_t count = 99;
  EXPECT_EQ(qxAPIModGetVector(conn, h, "vector", out.data(), &size, &type, &count), QX_ERROR_LENGTH);
  EXPECT_EQ(size, 100u);
  // A count of 0 says that no element was delivered, while the type is already the real one.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, static_cast<std::uint32_t>(QX_VECTOR_ELEMENT_TYPE_UINT8));
  EXPECT_EQ(out[0], 0xEE);
  size = 128;
  EXPECT_EQ(qxAPIModGetVector(conn, h, "vector", out.data(), &size, &type, &count), QX_SUCCESS);
  // On success the size stays at the 128 passed in, so the number of elements has to be taken from
  // the count.
  EXPECT_EQ(size, 128u);
  EXPECT_EQ(count, 100u);
  EXPECT_TRUE(std::equal(vector.begin(), vector.end(), out.begin()));
  // The byte behind the last element keeps its filler: the spare part of the buffer is not
  // cleared.
  EXPECT_EQ(out[100], 0xEE);
  EXPECT_EQ(qxAPIModSetVector(conn, h, "vector", vector.data(), 9, 1), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "Unknown vector element type 9");
}

TEST_F(ModuleFunctions, RunCommandsReportTheModuleState) {
  QXModuleHandle const h = create();
  QXIntegerData finished = -1;
  EXPECT_EQ(qxAPIModFinished(conn, h, &finished), QX_SUCCESS);
  // Before a run either answer is accepted. The start value of -1 makes sure that the call wrote
  // one.
  EXPECT_TRUE(finished == 0 || finished == 1);
  QXDoubleData progress = 0;
  EXPECT_EQ(qxAPIModProgress(conn, h, &progress), QX_SUCCESS);
  EXPECT_EQ(progress, 0.25);
  EXPECT_EQ(qxAPIModExecute(conn, h), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIModTrigger(conn, h), QX_SUCCESS);
  EXPECT_EQ(qxAPIModFinish(conn, h), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIModFinished(conn, h, &finished), QX_SUCCESS);
  EXPECT_EQ(finished, 1);
  // The refusal happens in the set itself and names the path as the caller wrote it.
  EXPECT_EQ(qxAPIModSetIntegerData(conn, h, "savedbytes", 1), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "Path savedbytes is read-only.");
}

TEST_F(ModuleFunctions, ListsParametersOnePerLine) {
  QXModuleHandle const h = create();
  char buffer[256];
  ASSERT_EQ(qxAPIModListNodes(conn, h, "/stub/list/*", buffer, sizeof buffer, 0), QX_SUCCESS) << lastError(conn);
  std::string const text = buffer;
  // The names come without the module's own prefix, and a newline stands between them but not
  // after the last.
  EXPECT_EQ(text, "/list/a\n/list/b\n/list/c");
  char exact[64];
  std::memset(exact, '#', sizeof exact);
  // The text has 23 characters and the buffer is given as 23, one short for the terminator. The
  // list is refused whole, and the first byte keeps its filler.
  EXPECT_EQ(qxAPIModListNodes(conn, h, "/stub/list/*", exact, static_cast<std::uint32_t>(text.size()), 0),
            QX_ERROR_LENGTH);
  EXPECT_EQ(exact[0], '#');
  char json[4096];
  EXPECT_EQ(qxAPIModListNodesJSON(conn, h, "/stub/list/*", json, sizeof json, 0), QX_SUCCESS);
  // JSON writes the slashes escaped.
  EXPECT_NE(std::string(json).find(R"("\/list\/b")"), std::string::npos) << json;
}

// Every function checks its required pointers before anything else.
TEST_F(ModuleFunctions, RefusesNullArguments) {
  QXModuleHandle const h = create();
  char text[16];
  unsigned length = 0;
  wchar_t wide[4];
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  QXIntegerData integer = 0;
  QXDoubleData real = 0;
  std::uint8_t byte = 0;
  // Each call has exactly one null, with valid arguments around it, so the refusal can only come
  // from that pointer. The index in the failure text is the position in this list.
  std::vector<std::function<QXResult_enum()>> const calls{
      [&] { return qxAPIModCreate(conn, &u64, nullptr); },
      [&] { return qxAPIModSetDoubleData(conn, h, nullptr, 1.0); },
      [&] { return qxAPIModSetIntegerData(conn, h, nullptr, 1); },
      [&] { return qxAPIModSetByteArray(conn, h, nullptr, &byte, 1); },
      [&] { return qxAPIModSetByteArray(conn, h, "text", nullptr, 1); },
      [&] { return qxAPIModSetString(conn, h, nullptr, "a"); },
      [&] { return qxAPIModSetString(conn, h, "text", nullptr); },
      [&] { return qxAPIModSetStringUnicode(conn, h, "text", nullptr); },
      [&] { return qxAPIModSetVector(conn, h, "vector", nullptr, 0, 1); },
      [&] { return qxAPIModGetInteger(conn, h, "count", nullptr); },
      [&] { return qxAPIModGetDouble(conn, h, nullptr, &real); },
      [&] { return qxAPIModGetString(conn, h, "text", nullptr, &length, 16); },
      [&] { return qxAPIModGetString(conn, h, "text", text, nullptr, 16); },
      [&] { return qxAPIModGetStringUnicode(conn, h, "text", wide, nullptr, 4); },
      [&] { return qxAPIModGetVector(conn, h, "vector", text, nullptr, &u32, &u32); },
      [&] { return qxAPIModGetVector(conn, h, "vector", text, &u32, &u32, nullptr); },
      [&] { return qxAPIModSubscribe(conn, h, nullptr); },
      [&] { return qxAPIModUnSubscribe(conn, h, nullptr); },
      [&] { return qxAPIModSave(conn, h, nullptr); },
      [&] { return qxAPIModFinished(conn, h, nullptr); },
      [&] { return qxAPIModProgress(conn, h, nullptr); },
      [&] { return qxAPIModRead(conn, h, nullptr); },
      [&] { return qxAPIModNextNode(conn, h, nullptr, 16, &u32, &u64); },
      [&] { return qxAPIModNextNode(conn, h, text, 16, nullptr, &u64); },
      [&] { return qxAPIModNextNode(conn, h, text, 16, &u32, nullptr); },
      [&] { return qxAPIModGetChunk(conn, h, 0, nullptr); },
      [&] { return qxAPIModListNodes(conn, h, "*", nullptr, 16, 0); },
      [&] { return qxAPIModListNodesJSON(conn, h, nullptr, text, 16, 0); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), QX_ERROR_INVALID_ARGUMENT) << "call " << i;
  static_cast<void>(integer);
  // The module is still there and unchanged.
  EXPECT_EQ(qxAPIModGetInteger(conn, h, "count", &integer), QX_SUCCESS);
  // The refused sets on "count" and the other parameters left the start value in place.
  EXPECT_EQ(integer, 0);
}

// A module's subscription names a node path and is refused as a node path
// is; the last error quotes the caller's bytes as UTF-8.
TEST_F(ModuleFunctions, SubscriptionsAreCheckedAsNodePaths) {
  QXModuleHandle const h = create();
  // About a million characters, far past any length a path may have, to reach the length error
  // instead of the complaint about its bytes.
  std::string const huge(1 << 20, 'a');
  struct Case {
    std::string path;
    QXResult_enum code;
  };
  // The first path has two bytes that occur nowhere in UTF-8, the second ends in the middle of a
  // three-byte character.
  for (auto const& c : {Case{"/dev1234/demods/0/\xff\xfe" "sample", QX_ERROR_GENERAL},
                        Case{"/dev1234/\xe2\x82", QX_ERROR_GENERAL}, Case{"/" + huge, QX_ERROR_LENGTH}}) {
    // Cut so that a failure does not print the whole long path.
    SCOPED_TRACE(c.path.substr(0, 40));
    for (auto const call : {qxAPIModSubscribe, qxAPIModUnSubscribe}) {
      EXPECT_EQ(call(conn, h, c.path.c_str()), c.code);
      std::string const text = lastError(conn);
      EXPECT_NE(text, "");
      // The message has to stay short even for the long path, so it cannot quote that path in
      // full.
      EXPECT_LT(text.size(), 1000u);
      // Well-formed UTF-8: the caller's stray bytes became U+FFFD.
      EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
      // Only the badly encoded paths must show the replacement character; the long one is plain
      // ASCII and has nothing to replace.
      if (c.code == QX_ERROR_GENERAL) EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(qxAPIModSubscribe(conn, h, "/dev1234/demods/0/sample"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIModUnSubscribe(conn, h, "/dev1234/demods/0/sample"), QX_SUCCESS) << lastError(conn);
}

TEST_F(ModuleFunctions, UnknownHandlesFailWithTheirOperationsText) {
  QXModuleHandle const h = create();
  // Only one module exists on this connection, so the next number is no handle. The set names its
  // parameter in the error text, while the get below has a general one.
  EXPECT_EQ(qxAPIModSetDoubleData(conn, h + 1, "/x", 1.0), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "Illegal module handle encountered in attempt to set parameter '/x'.");
  QXDoubleData value = 0;
  EXPECT_EQ(qxAPIModGetDouble(conn, h + 1, "x", &value), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "No module found for the handle specified.");

  // A handle belongs to its connection.
  QXConnectionProxy* other = nullptr;
  ASSERT_EQ(qxAPIInit(&other), QX_SUCCESS);
  ASSERT_EQ(qxAPIConnectEx(other, "127.0.0.1", ports.binmsg, QX_API_VERSION_6, "qxAPI_Core"), QX_SUCCESS);
  // The handle is valid on the first connection, yet the second does not know it. A null
  // connection has its own code, so the two cases can be told apart.
  EXPECT_EQ(qxAPIModExecute(other, h), QX_ERROR_GENERAL);
  EXPECT_EQ(qxAPIModExecute(nullptr, h), QX_ERROR_CONNECTION);
  // The fixture destroys only its own connection.
  qxAPIDestroy(other);
}

TEST_F(ModuleFunctions, EveryCallFailsOnceTheModuleIsCleared) {
  QXModuleHandle const h = create();
  // Leaves a snapshot behind, so the walk below fails because the module is gone and not because
  // nothing was read: that case would give QX_WARNING_NOTFOUND.
  ASSERT_EQ(qxAPIModRead(conn, h, ""), QX_SUCCESS);
  ASSERT_EQ(qxAPIModClear(conn, h), QX_SUCCESS) << lastError(conn);
  char path[64];
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  QXIntegerData finished = 0;
  QXModuleEvent* event = nullptr;
  std::vector<std::function<QXResult_enum()>> const calls{
      [&] { return qxAPIModExecute(conn, h); },
      [&] { return qxAPIModClear(conn, h); },
      [&] { return qxAPIModFinished(conn, h, &finished); },
      [&] { return qxAPIModSetIntegerData(conn, h, "count", 1); },
      [&] { return qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks); },
      [&] { return qxAPIModGetChunk(conn, h, 0, &event); },
      [&] { return qxAPIModListNodes(conn, h, "*", path, sizeof path, 0); },
  };
  // A second clear is among the calls and fails like the others, so clearing twice is reported and
  // not ignored.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), QX_ERROR_GENERAL) << "call " << i;
  EXPECT_EQ(event, nullptr);
}

// Without the stub factory: the library's own factory, installed by the first
// qxAPIInit, makes the real save engine.
using ModuleFunctionsOfTheLibrary = CapiModuleOnSim;

TEST_F(ModuleFunctionsOfTheLibrary, CreateTheRealSaveEngineByName) {
  ASSERT_TRUE(create("saveEngine"));
  // Starts at a value the engine would not report, so the 0 below must have come from the call.
  QXIntegerData saved = -1;
  EXPECT_EQ(qxAPIModGetInteger(conn, handle, "savedbytes", &saved), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(saved, 0);
  EXPECT_NE(qxAPIModSetIntegerData(conn, handle, "savedbytes", 1), QX_SUCCESS);
  EXPECT_EQ(lastError(conn), "Path savedbytes is read-only.");
  // The engine's own handle variable is passed again: a refused create that wrote to it would lose
  // the handle before the clear.
  EXPECT_EQ(qxAPIModCreate(conn, &handle, "nosuch"), QX_WARNING_NOTFOUND);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing
