// The result walk and the module event records of every container kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/module_fixture.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using ModuleEvents = ModuleOnSim;

// Checks the C module calls that hand results out: a read takes a snapshot, the next-node call
// steps through its nodes in path order, and the chunk call writes one chunk of the current node
// into a record. Stub modules serve trees that each test puts into the shared results before the
// read, since the walk sees only what the last read took. A record is passed in and out by
// pointer: null asks for a new one, and a record the module made earlier is filled again. The
// tests therefore check the raw bytes behind the fixed part of the record as well as which pointer
// came back.
std::string bytesAt(QXModuleEvent const* event, std::size_t offset, std::size_t n) {
  return std::string(reinterpret_cast<char const*>(event) + sizeof(QXModuleEvent) + offset, n);
}

// The timestamp and the value both follow from the index, so a test can compute any sample:
// doubles(100) ends with timestamp 1099 and value 99.0.
std::vector<CoreDouble> doubles(std::size_t n, double base = 0.0) {
  std::vector<CoreDouble> values;
  for (std::size_t i = 0; i < n; ++i) values.emplace_back(1000 + i, base + static_cast<double>(i));
  return values;
}

// Keeps one record pointer for the whole walk, so each chunk after the first goes into the record
// of the chunk before, as a caller that reuses its memory would do. The connection is borrowed,
// and the record is not freed here: a test deallocates it or leaves it to the module.
class Walk {
 public:
  Walk(QXConnectionProxy* conn, QXModuleHandle handle) : conn_(conn), handle_(handle) {}
  // Reads the results and selects the first node.
  void start() {
    // A failed assertion returns from start() only. The test goes on, and its own check of the
    // first chunk then stops it.
    ASSERT_EQ(qxAPIModRead(conn_, handle_, ""), QX_SUCCESS) << lastError(conn_);
    next();
  }
  QXResult_enum next() {
    char path[512];
    std::uint32_t type = 0;
    std::uint64_t chunks = 0;
    QXResult_enum const code = qxAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks);
    // The members change on success alone, so after the end of the walk or a cut path they still
    // describe the last node that was reached.
    if (code == QX_SUCCESS) {
      this->path = path;
      this->type = type;
      this->chunks = chunks;
    }
    return code;
  }
  // The address of the member is passed, so the call sees the record of the chunk before and can
  // replace the pointer when a larger record is needed.
  QXResult_enum chunk(std::uint64_t index) { return qxAPIModGetChunk(conn_, handle_, index, &event); }

  std::string path;
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  QXModuleEvent* event = nullptr;

 private:
  QXConnectionProxy* conn_;
  QXModuleHandle handle_;
};

TEST_F(ModuleEvents, WalksTheSnapshotInPathOrderUntilTheNextRead) {
  QXModuleHandle const h = create();
  char path[64];
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  // Without a read there is no snapshot, and the walk reports its end instead of an error.
  EXPECT_EQ(qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks), QX_WARNING_NOTFOUND);
  // The tree is given with b before a, while the walk has to deliver a first.
  results->set(treeOf({{"/stub/b", nodeOf<CoreDouble>(true, {doubles(2), doubles(3)})},
                {"/stub/a", nodeOf<CoreInteger>(false, {{CoreInteger(5)}})}}));
  ASSERT_EQ(qxAPIModRead(conn, h, ""), QX_SUCCESS);
  // The second round shows that the read at the end of the first puts the walk back at its start.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks), QX_SUCCESS);
    EXPECT_STREQ(path, "/stub/a");
    EXPECT_EQ(type, static_cast<std::uint32_t>(QXVT_INTEGER_DATA));
    EXPECT_EQ(chunks, 1u);
    ASSERT_EQ(qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks), QX_SUCCESS);
    EXPECT_STREQ(path, "/stub/b");
    EXPECT_EQ(type, static_cast<std::uint32_t>(QXVT_DOUBLE_DATA_TS));
    EXPECT_EQ(chunks, 2u);
    EXPECT_EQ(qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks), QX_WARNING_NOTFOUND);
    EXPECT_EQ(qxAPIModNextNode(conn, h, path, sizeof path, &type, &chunks), QX_WARNING_NOTFOUND);
    QXModuleEvent* event = nullptr;
    // Past the last node there is no current node to take a chunk from, so even index 0 is not
    // found. An index too high on a node that exists gives QX_ERROR_COMMAND instead, as a later
    // test shows.
    EXPECT_EQ(qxAPIModGetChunk(conn, h, 0, &event), QX_WARNING_NOTFOUND);
    ASSERT_EQ(qxAPIModRead(conn, h, ""), QX_SUCCESS);
  }
}

TEST_F(ModuleEvents, CutsPathsToTheBuffer) {
  QXModuleHandle const h = create();
  std::string const name = "/stub/abcdefghijklmno";  // 21 characters
  results->set(treeOf({{name, nodeOf<CoreDouble>(false, {doubles(1)})}}));
  ASSERT_EQ(qxAPIModRead(conn, h, ""), QX_SUCCESS);
  char path[16];
  // The filler shows which bytes the call wrote.
  std::memset(path, '#', sizeof path);
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  // A size of 10 leaves room for 9 characters and the terminator. The path is cut and the code is
  // an error, yet type and chunk count are filled in, so a caller can still use the node.
  EXPECT_EQ(qxAPIModNextNode(conn, h, path, 10, &type, &chunks), QX_ERROR_LENGTH);
  EXPECT_EQ(std::string(path, 10), name.substr(0, 9) + '\0');
  // The first byte behind the stated size keeps its filler, although the array itself is longer.
  EXPECT_EQ(path[10], '#');
  EXPECT_EQ(type, static_cast<std::uint32_t>(QXVT_DOUBLE_DATA));
  EXPECT_EQ(chunks, 1u);
  // No room even for the terminator: the type and count still come.
  ASSERT_EQ(qxAPIModRead(conn, h, ""), QX_SUCCESS);
  type = 0;
  chunks = 0;
  std::memset(path, '#', sizeof path);
  EXPECT_EQ(qxAPIModNextNode(conn, h, path, 0, &type, &chunks), QX_ERROR_LENGTH);
  EXPECT_EQ(path[0], '#');
  EXPECT_EQ(type, static_cast<std::uint32_t>(QXVT_DOUBLE_DATA));
  EXPECT_EQ(chunks, 1u);
}

TEST_F(ModuleEvents, SizesRecordsInPowersOfTwoAndReusesThem) {
  QXModuleHandle const h = create();
  std::string const longPath = "/stub/" + std::string(294, 'p');
  // The four nodes come in this order, and each tries another size: a new record, one that has to
  // grow, one larger than needed, and one without samples.
  results->set(treeOf({{"/stub/a", nodeOf<CoreDouble>(false, {doubles(10, 0.5)})},
                {"/stub/b", nodeOf<CoreDouble>(true, {doubles(100)})},
                {"/stub/c", nodeOf<CoreDouble>(true, {doubles(10)})},
                {longPath, nodeOf<CoreDouble>(true, {{}})}}));
  Walk walk(conn, h);
  walk.start();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS) << lastError(conn);
  QXModuleEvent* const first = walk.event;
  ASSERT_NE(first, nullptr);
  // Ten plain doubles take 80 bytes behind the fixed 472, and 552 is rounded up to 1024.
  EXPECT_EQ(first->allocatedSize, 1024u);
  EXPECT_EQ(first->valueType, static_cast<std::uint32_t>(QXVT_DOUBLE_DATA));
  EXPECT_EQ(first->count, 10u);
  EXPECT_STREQ(first->path, "/stub/a");
  // Both pointers lead into the record itself: the header to its embedded chunk header, the value
  // to the data right behind the fixed part. A bytewise copy of a record would still point into
  // the old one.
  EXPECT_EQ(first->header, &first->chunkHeader);
  EXPECT_EQ(first->value.untyped, reinterpret_cast<unsigned char*>(first) + 472);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(at<double>(first, 8 * i), 0.5 + static_cast<double>(i));

  ASSERT_EQ(walk.next(), QX_SUCCESS);
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  EXPECT_EQ(walk.event->allocatedSize, 4096u);  // 472 + 1600
  EXPECT_EQ(walk.event->count, 100u);
  // With timestamps a sample takes 16 bytes, the timestamp first and the value 8 bytes later, so
  // sample 99 starts at 1584.
  EXPECT_EQ(at<std::uint64_t>(walk.event, 16 * 99), 1099u);
  EXPECT_EQ(at<double>(walk.event, 16 * 99 + 8), 99.0);
  QXModuleEvent* const grown = walk.event;

  ASSERT_EQ(walk.next(), QX_SUCCESS);
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  // Ten samples with timestamps need 472 + 160 bytes, which 1024 would hold, but the record keeps
  // its address and its 4096 bytes: it is reused and does not shrink.
  EXPECT_EQ(walk.event, grown);
  EXPECT_EQ(walk.event->allocatedSize, 4096u);
  EXPECT_EQ(walk.event->count, 10u);
  EXPECT_EQ(walk.event->valueType, static_cast<std::uint32_t>(QXVT_DOUBLE_DATA_TS));

  // A chunk without samples, under a path longer than the field.
  ASSERT_EQ(walk.next(), QX_SUCCESS);
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  EXPECT_EQ(walk.event->count, 0u);
  // The path of 300 characters is cut to 255 and a terminator, and the chunk call still succeeds.
  // The walk's own buffer of 512 had room for the whole path.
  EXPECT_EQ(std::string(walk.event->path), longPath.substr(0, 255));
  // Past the chunks of the node.
  EXPECT_EQ(walk.chunk(1), QX_ERROR_COMMAND);
  // The refused call leaves the caller's pointer as it was, so the record can still be freed
  // through it.
  EXPECT_EQ(walk.event, grown);

  EXPECT_EQ(qxAPIModEventDeallocate(conn, h, walk.event), QX_SUCCESS);
  // The module looks the pointer up among the records it handed out. After the first call it is no
  // longer listed, so the second is refused, and so is null.
  EXPECT_EQ(qxAPIModEventDeallocate(conn, h, walk.event), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "Attempt to free untracked memory.");
  EXPECT_EQ(qxAPIModEventDeallocate(conn, h, nullptr), QX_ERROR_GENERAL);
}

TEST_F(ModuleEvents, TextsBecomeByteArrays) {
  QXModuleHandle const h = create();
  // The length is given because the literal holds a zero byte; without it the string would end
  // after "ab".
  std::string const withNul("ab\0cd", 5);
  results->set(treeOf({{"/stub/a", nodeOf<CoreString>(true, {{CoreString(77, "hello")}})},
                {"/stub/b", nodeOf<CoreString>(false, {{CoreString(77, "hello")}})},
                {"/stub/c", nodeOf<CoreString>(false, {{CoreString(0, withNul)}})},
                {"/stub/d", nodeOf<std::string>(false, {{withNul}})},
                {"/stub/e", nodeOf<std::string>(false, {{"x", "y"}})}}));
  Walk walk(conn, h);
  walk.start();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(walk.event->valueType, 38u);
  EXPECT_EQ(walk.event->count, 1u);
  // With timestamps the layout is 8 bytes of timestamp, 4 of length, then the text from offset 12.
  // Without them the length comes first and the text starts at 4.
  EXPECT_EQ(at<std::uint64_t>(walk.event, 0), 77u);
  EXPECT_EQ(at<std::uint32_t>(walk.event, 8), 5u);
  EXPECT_EQ(bytesAt(walk.event, 12, 5), "hello");
  walk.next();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  EXPECT_EQ(walk.event->valueType, 7u);
  EXPECT_EQ(at<std::uint32_t>(walk.event, 0), 5u);
  EXPECT_EQ(bytesAt(walk.event, 4, 5), "hello");
  walk.next();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  // A CoreString keeps the bytes behind an embedded zero.
  EXPECT_EQ(bytesAt(walk.event, 4, 5), withNul);
  walk.next();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS);
  // A plain std::string is copied up to its first zero byte, and the rest of its five bytes are
  // zeros.
  EXPECT_EQ(bytesAt(walk.event, 4, 5), std::string("ab\0\0\0", 5));
  QXModuleEvent const* const before = walk.event;
  std::uint32_t const typeBefore = walk.event->valueType;
  walk.next();
  // A chunk of two plain strings is refused before the record is touched: type and path still
  // belong to "/stub/d", although the walk already stands on "/stub/e".
  EXPECT_EQ(walk.chunk(0), QX_ERROR_COMMAND);
  EXPECT_EQ(walk.event, before);
  EXPECT_EQ(walk.event->valueType, typeBefore);
  EXPECT_STREQ(walk.event->path, "/stub/d");
}

TEST_F(ModuleEvents, SamplesKeepTheirCLayout) {
  QXModuleHandle const h = create();
  CoreDemodSample demod;
  demod.timestamp = 9;
  demod.x = 1.5;
  demod.dio = 0xABCD;
  demod.auxin1 = -2;
  CoreDioSample dio;
  dio.timestamp = 3;
  dio.bits = 0x55;
  CoreTreeChange change;
  change.timestamp = 4;
  change.action = 2;
  // Longer than the name field of the C struct, so that the cut to 31 characters and a terminator
  // shows.
  change.name = std::string(40, 'n');
  CoreAsyncReply reply;
  reply.timestamp = 1;
  reply.sampletimestamp = 2;
  reply.command = static_cast<ApiAsyncCommand>(3);
  reply.resultcode = QX_ERROR_COMMAND;
  reply.tag = 0xBEEF;
  CoreTriggerSample trigger;
  trigger.timestamp = 6;
  trigger.sequenceindex = 17;
  // The same tree change is served with and without timestamps, because the two come out as
  // different types with different layouts.
  results->set(treeOf({{"/stub/a", nodeOf<CoreDemodSample>(true, {{demod, demod}})},
                {"/stub/b", nodeOf<CoreDioSample>(true, {{dio}})},
                {"/stub/c", nodeOf<CoreTreeChange>(true, {{change}})},
                {"/stub/d", nodeOf<CoreTreeChange>(false, {{change}})},
                {"/stub/e", nodeOf<CoreAsyncReply>(true, {{reply}})},
                {"/stub/f", nodeOf<CoreTriggerSample>(true, {{trigger}})},
                {"/stub/g", nodeOf<CoreInteger>(true, {{CoreInteger(5, -8)}})},
                {"/stub/h", std::make_shared<QxNodeNone>(false)}}));
  Walk walk(conn, h);
  walk.start();
  ASSERT_EQ(walk.chunk(0), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(walk.event->valueType, 3u);
  EXPECT_EQ(walk.event->count, 2u);
  QXDemodSample const* samples = walk.event->value.demodSample;
  // The second of two equal samples is read, so a wrong element size would show as shifted fields.
  EXPECT_EQ(samples[1].timestamp, 9u);
  EXPECT_EQ(samples[1].x, 1.5);
  EXPECT_EQ(samples[1].dio, 0xABCDu);
  EXPECT_EQ(samples[1].auxin1, -2.0);

  struct Expected {
    std::uint32_t type;
    std::function<void(QXModuleEvent const*)> check;
  };
  // The entries follow the path order from "/stub/b" to "/stub/h", since the loop below takes one
  // step of the walk for each. A new node in the tree needs its entry at the matching place.
  std::vector<Expected> const expected{
      {6, [](QXModuleEvent const* e) {
         EXPECT_EQ(e->value.dioSample[0].bits, 0x55u);
         EXPECT_EQ(e->value.dioSample[0].reserved, 0u);
       }},
      {48, [](QXModuleEvent const* e) {
         EXPECT_EQ(e->value.treeChangeData[0].timestamp, 4u);
         EXPECT_EQ(e->value.treeChangeData[0].action, 2u);
         EXPECT_EQ(std::string(e->value.treeChangeData[0].name), std::string(31, 'n'));
       }},
      {16, [](QXModuleEvent const* e) {
         // Without timestamps the action moves to offset 0 and the name fills the 32 bytes from
         // offset 4.
         EXPECT_EQ(at<std::uint32_t>(e, 0), 2u);
         EXPECT_EQ(bytesAt(e, 4, 32), std::string(31, 'n') + '\0');
       }},
      {50, [](QXModuleEvent const* e) {
         QXAsyncReply const& r = e->value.asyncReply[0];
         EXPECT_EQ(r.sampletimestamp, 2u);
         EXPECT_EQ(r.command, 3u);
         EXPECT_EQ(r.resultcode, 0x800Eu);
         EXPECT_EQ(r.tag, 0xBEEFu);
       }},
      {47, [](QXModuleEvent const* e) { EXPECT_EQ(e->value.trigSample[0].sequenceindex, 17u); }},
      {33, [](QXModuleEvent const* e) {
         EXPECT_EQ(e->value.integerDataTS[0].timestamp, 5u);
         EXPECT_EQ(e->value.integerDataTS[0].value, -8);
       }},
      {0, [](QXModuleEvent const* e) {
         // A node without data still gives a record for chunk 0, with type 0, no samples and its
         // path.
         EXPECT_EQ(e->count, 0u);
         EXPECT_STREQ(e->path, "/stub/h");
       }},
  };
  for (auto const& e : expected) {
    ASSERT_EQ(walk.next(), QX_SUCCESS);
    ASSERT_EQ(walk.chunk(0), QX_SUCCESS) << walk.path << ": " << lastError(conn);
    EXPECT_EQ(walk.event->valueType, e.type) << walk.path;
    // The walk and the record have to name the same type for a node.
    EXPECT_EQ(walk.type, e.type) << walk.path;
    e.check(walk.event);
  }
}

TEST_F(ModuleEvents, VectorNodesLeaveTheRecordAlone) {
  QXModuleHandle const h = create();
  results->set(treeOf({{"/stub/v", nodeOf<CoreVectorData>(true, {{CoreVectorData(std::vector<double>{1.0, 2.0})}})}}));
  Walk walk(conn, h);
  walk.start();
  EXPECT_EQ(walk.type, 67u);
  EXPECT_EQ(walk.chunk(0), QX_SUCCESS);
  // The chunk call succeeds without making a record for vector data, so a caller has to check the
  // pointer as well as the code.
  EXPECT_EQ(walk.event, nullptr);
}

// Records belong to the module that made them: another module refuses them,
// and clearing a module frees what its caller left.
TEST_F(ModuleEvents, RecordsBelongToTheirModule) {
  results->set(treeOf({{"/stub/a", nodeOf<CoreDouble>(false, {doubles(1), doubles(2), doubles(3)})}}));
  QXModuleHandle const first = create();
  QXModuleHandle const second = create();
  Walk one(conn, first);
  one.start();
  // Separate null pointers make the module allocate three records, where a reused one would leave
  // a single record to count at the end.
  std::vector<QXModuleEvent*> records(3, nullptr);
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(qxAPIModGetChunk(conn, first, i, &records[i]), QX_SUCCESS);
    EXPECT_EQ(records[i]->count, i + 1);
  }
  Walk two(conn, second);
  // The second module needs a current node of its own; otherwise the call below could fail for
  // lack of one and not because of the record.
  two.start();
  QXModuleEvent* foreign = records[0];
  EXPECT_EQ(qxAPIModGetChunk(conn, second, 0, &foreign), QX_ERROR_MALLOC);
  // After the refusal the pointer still names the first module's record, which stays tracked
  // there.
  EXPECT_EQ(foreign, records[0]);
  EXPECT_EQ(qxAPIModEventDeallocate(conn, second, records[0]), QX_ERROR_GENERAL);

  // The capture starts before the clear, whose message it has to see. The count of 3 also shows
  // that the second module's refused calls freed nothing.
  LogCapture log;
  ASSERT_EQ(qxAPIModClear(conn, first), QX_SUCCESS);
  bool reported = false;
  for (auto const& message : log.messages()) {
    reported = reported || message == "Memory leak detected: 3 pointers are still in repository on lifecycle end. "
                                      "They will be forcibly freed.";
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace tolva::testing
