/*
 * Checks how the client talks to kernels of different schema versions: which request carries a
 * read or a set, how values are converted, and when a failure is returned, logged or held back
 * until a transaction ends. A test connects, optionally with a schema version, awaits client calls
 * and then inspects the requests the server recorded through calls(). The order matters where sets
 * are pending, because a later plain set or endTransaction() waits for earlier ones and decides
 * where their failures go.
 */
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "kernel/basic_async_capnp_connection.h"
#include "kernel_fixture.h"

namespace tolva::kernel_test {
namespace {

using KernelSession = KernelTest;

// Reads and listings by the kernel's schema version.

TEST_F(KernelSession, ReadsChooseTheCallByTheSchemaVersion) {
  struct Case {
    char const* schema;
    char const* call;
  };
  // The versions must be compared as numbers, part by part. As text, "1.11.0" would sort before
  // "1.5.0" and wrongly choose the deprecated call. 1.4.9 lies just below the switch and 1.5.0
  // exactly on it.
  for (auto const& c : {Case{"1.5.0", "getValue"}, Case{"1.4.9", "deprecatedGetValues"}, Case{"1.11.0", "getValue"}}) {
    connectClient(c.schema);
    EXPECT_EQ(await(client_->getDoubleData(NodePath("/dev1234/test/b"))), 1.5) << c.schema;
    auto const names = callNames();
    // The first and third rounds both send getValue, so a count of one also relies on
    // connectClient() starting with a fresh record.
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(c.call)), 1) << c.schema;
    client_.reset();
  }
}

// With direct lookup the asterisk is not expanded, so the server looks for a node of that literal
// name and finds none. The client neither lists first nor rejects the wildcard itself.
TEST_F(KernelSession, AGetSendsItsPathUnexpanded) {
  connectClient();
  expectFailure<ApiNotFoundException>(client_->getDoubleData(NodePath("/dev1234/demods/*/rate")));
  auto const get = calls("getValue");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].field("pathExpression"), "/dev1234/demods/*/rate");
  EXPECT_EQ(get[0].field("lookupMode"), "directLookup");
  EXPECT_EQ(get[0].field("flags"), "0");
}

TEST_F(KernelSession, OlderKernelsAreReadThroughAClientSideListing) {
  connectClient("1.4.9");
  auto events = await(client_->getNodes(NodePaths(std::string("/dev1234/nothing/*")), 0));
  EXPECT_TRUE(events.empty());
  auto const list = calls("listNodes");
  ASSERT_EQ(list.size(), 1u);
  // The low byte 0x87 already contains both bits of 0x6, so the expected number is still 1048711,
  // the same as for a getNodes on a newer kernel.
  EXPECT_EQ(list[0].field("flags"), std::to_string(0x100087 | 0x6));
  // An empty listing still reads, with an empty list.
  auto const read = calls("deprecatedGetValues");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].field("paths"), "");

  auto values = await(client_->getNodes(NodePaths(std::string("/dev1234/test")), 0));
  EXPECT_EQ(values.size(), 2u);  // the write-only leaf is no getonly node
}

TEST_F(KernelSession, EveryCallCarriesTheConnectionsVersion4ClientId) {
  connectClient();
  await(client_->listNodes(NodePaths(std::string("/dev1234/test")), 0));
  await(client_->getDoubleData(NodePath("/dev1234/test/b")));
  // An unchecked downcast: it holds only while the client's connection really is a
  // BasicAsyncCapnpConnection.
  auto const& id = static_cast<BasicAsyncCapnpConnection&>(client_->connection()).clientId();
  // In a UUID the upper half of byte 6 is the version, here 4, and the top two bits of byte 8 are
  // the variant, binary 10. The remaining bits are free to differ between clients.
  EXPECT_EQ(id.data[6] >> 4, 4);
  EXPECT_EQ(id.data[8] >> 6, 2);
  auto const first = calls("listNodes")[0].field("client");
  // 16 bytes written as two characters each.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(calls("getValue")[0].field("client"), first);

  auto other = makeClient();
  await(other->connect("127.0.0.1", port_, QX_API_VERSION_6));
  await(other->listNodes(NodePaths(std::string("/dev1234/test")), 0));
  // Both clients talk to the same server, whose record runs on: entry 0 is the first client's
  // listing and entry 1 the second's.
  EXPECT_NE(calls("listNodes")[1].field("client"), first);
}

TEST_F(KernelSession, ValuesOfEveryKind) {
  connectClient();
  EXPECT_EQ(await(client_->getComplexData(NodePath("/dev1234/other/z"))), std::complex<double>(1, 2));
  EXPECT_EQ(await(client_->getBinaryData(NodePath("/dev1234/other/text"))), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(await(client_->getIntegerData(NodePath("/dev1234/test/c"))), 3);  // 2.5 rounds away from zero
  // A complex value is not reduced to its real part; asking for it as a double fails.
  expectFailure<ApiInternalException>(client_->getDoubleData(NodePath("/dev1234/other/z")));
  // Bytes written as bytes come back as text.
  await(client_->setBinaryData(NodePath("/dev1234/other/text"), {'x', 'y'}, SetValueMode::plain));
  EXPECT_EQ(await(client_->getBinaryData(NodePath("/dev1234/other/text"))), (std::vector<std::uint8_t>{'x', 'y'}));
  EXPECT_EQ(calls("setValue")[0].field("value"), "vectorData valueType=0 elementType=0 bytes=2");
  auto const json = await(client_->listNodesJson(NodePaths(std::string("/dev1234/test/b")), 0));
  EXPECT_NE(json.str().find("/dev1234/test/b"), std::string::npos);
}

// Sets.

TEST_F(KernelSession, VectorsTravelAsVectorDataOfTheirElementType) {
  connectClient();
  double const data[3] = {1.5, -2.0, 3.25};
  await(client_->setVector(NodePath("/dev1234/other/vec"), data, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 3,
                           SetValueMode::plain));
  // Three doubles of 8 bytes make 24 bytes.
  EXPECT_EQ(calls("setValue")[0].field("value"), "vectorData valueType=0 elementType=5 bytes=24");
  auto const node = server_->store().find("/dev1234/other/vec");
  ASSERT_TRUE(node);
  auto const& vector = std::get<sim::VectorValue>(node->value);
  EXPECT_EQ(vector.elementType, QX_VECTOR_ELEMENT_TYPE_DOUBLE);
  // The size must match before memcmp, which would otherwise read past the end of a shorter stored
  // vector.
  ASSERT_EQ(vector.bytes.size(), sizeof data);
  EXPECT_EQ(std::memcmp(vector.bytes.data(), data, sizeof data), 0);

  // Read back lazily: one vector event of value type 67 with the elements.
  auto events = await(client_->getNodes(NodePaths(std::string("/dev1234/other/vec")), 0));
  ASSERT_EQ(events.size(), 1u);
  auto event = std::make_unique<QXEvent>();
  events[0]->populate(*event);
  EXPECT_EQ(event->valueType, 67u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_FALSE(events[0]->hasMoreData());
}

TEST_F(KernelSession, ModesMapToCompleteWhenAndUnknownModesSendNothing) {
  connectClient();
  // The mode number doubles as the value written, so the final read can tell which set was applied
  // last: mode 3 leaves 3.0.
  for (int mode = 0; mode < 4; ++mode) {
    await(client_->setDoubleData(NodePath("/dev1234/test/b"), mode, static_cast<SetValueMode>(mode)).ignoreResult());
  }
  // Transactional sets are held on the client until the transaction ends, so the four requests can
  // be counted only after this.
  await(client_->endTransaction());
  auto const sets = calls("setValue");
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].field("completeWhen"), "asap");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(sets[i].field("completeWhen"), "deviceAck");
  EXPECT_EQ(sets[0].field("lookupMode"), "withExpansion");

  try {
    // The exception comes from the call itself and not from the promise, so nothing is awaited
    // here.
    client_->setDoubleData(NodePath("/dev1234/test/b"), 9, static_cast<SetValueMode>(9));
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unknown SetValueMode");
  }
  // Gives a request that was sent by mistake time to arrive before the count is taken again.
  roundTrip();
  EXPECT_EQ(calls("setValue").size(), 4u);
  EXPECT_EQ(await(client_->getDoubleData(NodePath("/dev1234/test/b"))), 3.0);
}

TEST_F(KernelSession, APlainSetWaitsForEarlierAsynchronousSetsAndLogsTheirFailures) {
  connectClient();
  testing::LogCapture log;
  await(client_->setDoubleData(NodePath("/dev1234/test/b"), 10, SetValueMode::async));
  // This set will fail, but awaiting it does not say so. The failure is logged later and does not
  // stop the sets after it.
  await(client_->setDoubleData(NodePath("/dev1234/test/nothing"), 11, SetValueMode::async));
  await(client_->setDoubleData(NodePath("/dev1234/test/c"), 12, SetValueMode::async));
  // The result is this set's own 13. The earlier failure for another path does not become the
  // failure of this call.
  auto const value = await(client_->setDoubleData(NodePath("/dev1234/test/b"), 13, SetValueMode::plain));
  EXPECT_EQ(value, 13.0);
  EXPECT_EQ(calls("setValue").size(), 4u);
  EXPECT_EQ(countContaining(log.messages(), "Setting of path '"), 1u);
  EXPECT_TRUE(contains(log.messages(), "Setting of path '/dev1234/test/nothing' failed"));

  // A single failing plain set: its failure is the result, nothing logged.
  testing::LogCapture quiet;
  expectFailure<ApiNotFoundException>(client_->setDoubleData(NodePath("/dev1234/test/nothing"), 1, SetValueMode::sync));
  EXPECT_EQ(countContaining(quiet.messages(), "Setting of path"), 0u);
}

TEST_F(KernelSession, SetsReportTheAppliedValue) {
  connectClient();
  // The integer node takes a double rounded; the double node reports doubles.
  EXPECT_EQ(await(client_->setIntegerData(NodePath("/dev1234/test/b"), 7, SetValueMode::plain)), 7);
  expectFailure<ApiServerException>(client_->setComplexData(NodePath("/dev1234/test/b"), {1, 2}, SetValueMode::plain));
  EXPECT_EQ(await(client_->setComplexData(NodePath("/dev1234/other/z"), {3, 4}, SetValueMode::sync)),
            std::complex<double>(3, 4));
  // An asynchronous set returns before its outcome is known, so there is no applied value to
  // report.
  EXPECT_EQ(await(client_->setDoubleData(NodePath("/dev1234/test/b"), 2.7, SetValueMode::async)), std::nullopt);
  // NaN is refused by the server, and the refusal is the result.
  expectFailure<ApiServerException>(
      client_->setDoubleData(NodePath("/dev1234/test/b"), std::nan(""), SetValueMode::plain));
  // A read-only node.
  expectFailure<ApiServerException>(client_->setDoubleData(NodePath("/dev1234/clockbase"), 1, SetValueMode::plain));
}

TEST_F(KernelSession, OlderKernelsAreSetThroughAClientSideListing) {
  // clientId tells whether the request carries the connection's id, and value is what the set
  // returns: nothing for the oldest call, the applied value for the newer one.
  struct Case {
    char const* schema;
    char const* call;
    bool clientId;
    std::optional<double> value;
  };
  for (auto const& c : {Case{"1.1.0", "deprecatedSetValue", false, std::nullopt},
                        Case{"1.2.0", "deprecatedSetValue2", true, 5.0}}) {
    connectClient(c.schema);
    // Both kernels accept the set, but with 1.1.0 even a synchronous one yields no value.
    EXPECT_EQ(await(client_->setDoubleData(NodePath("/dev1234/test/b"), 5, SetValueMode::sync)), c.value) << c.schema;
    auto const sets = calls(c.call);
    ASSERT_EQ(sets.size(), 1u) << c.schema;
    EXPECT_EQ(sets[0].field("path"), "/dev1234/test/b");
    EXPECT_EQ(!sets[0].field("client").empty(), c.clientId) << c.schema;
    EXPECT_EQ(calls("setValue").size(), 0u);
    EXPECT_EQ(calls("listNodes")[0].field("flags"), "14");
    client_.reset();
  }
}

TEST_F(KernelSession, WildcardSetsOnOlderKernelsSendOneRequestPerListedPath) {
  connectClient("1.4.9");
  testing::LogCapture log;
  // Lists a (write-only), b and c, one request each; the last one's outcome is the result.
  EXPECT_EQ(await(client_->setDoubleData(NodePath("/dev1234/test/*"), 6, SetValueMode::plain)), 6.0);
  auto const sets = calls("deprecatedSetValue2");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2].field("path"), "/dev1234/test/c");

  // The listing comes back empty, so no set request can fail. The client raises the not-found
  // failure itself and also logs it.
  expectFailure<ApiNotFoundException>(client_->setDoubleData(NodePath("/dev1234/nothing"), 1, SetValueMode::plain));
  EXPECT_TRUE(contains(log.messages(), "Path '/dev1234/nothing' not found."));
  // Asynchronously: nothing sent, nothing failed.
  EXPECT_EQ(await(client_->setDoubleData(NodePath("/dev1234/nothing"), 1, SetValueMode::async)), std::nullopt);
  // In a transaction the expression comes back as not found at the end.
  await(client_->setDoubleData(NodePath("/dev1234/nothing"), 1, SetValueMode::transactional).ignoreResult());
  expectFailure<ApiNotFoundException>(client_->endTransaction());
  // Still the three from the wildcard set: none of the plain, asynchronous and transactional sets
  // of the missing path sent a request.
  EXPECT_EQ(calls("deprecatedSetValue2").size(), 3u);
}

// Transactions.

TEST_F(KernelSession, TransactionsCollectTheirSetsOnTheClient) {
  connectClient();
  testing::LogCapture log;
  await(client_->beginTransaction());
  // clockbase is read-only, so this set is bound to fail, but nothing is reported until the
  // transaction ends.
  await(client_->setDoubleData(NodePath("/dev1234/clockbase"), 1, SetValueMode::transactional).ignoreResult());
  // Beginning again logs a warning but does not drop the pending set. The failure of clockbase is
  // still among the two reported below.
  await(client_->beginTransaction());
  EXPECT_TRUE(contains(log.messages(), "Previous transaction wasn't finalized!"));
  await(client_->setDoubleData(NodePath("/dev1234/system/properties/freqscaling"), 1, SetValueMode::transactional)
            .ignoreResult());
  await(client_->setDoubleData(NodePath("/dev1234/test/b"), 8, SetValueMode::transactional).ignoreResult());
  auto const e = expectFailure<ApiServerException>(client_->endTransaction());
  // The combined failure has a code of its own, 0x8000 or 32768, which differs from the 32787 of
  // the single failure quoted in its text.
  EXPECT_EQ(e.code().value(), 0x8000);
  std::string const what = e.what();
  auto const text = what.find("Transaction failed for several paths: \n");
  ASSERT_NE(text, std::string::npos) << what;
  // One line feed and one failure's information per read-only node.
  EXPECT_EQ(countContaining({what.substr(text)}, "\nException: QXAPIServerException with status code: 32787"), 1u);
  // The heading is 39 characters long including its line feed, so starting at offset 40 passes the
  // line feed before the first failure and finds the second one.
  auto const second = what.find("\nException: QXAPIServerException", text + 40);
  ASSERT_NE(second, std::string::npos) << what;
  // There is no third failure, because the set of /dev1234/test/b was accepted.
  EXPECT_EQ(what.find("\nException: ", second + 1), std::string::npos) << what;
  EXPECT_EQ(countContaining(log.messages(), "Transaction failed for several paths: "), 1u);

  // Nothing pending: success without a line.
  testing::LogCapture quiet;
  // No transaction was begun since the last one ended, and ending one anyway is no failure.
  await(client_->endTransaction());
  EXPECT_TRUE(quiet.messages().empty());
  EXPECT_TRUE(await(client_->hasTransactionSupport()));
}

}  // namespace
}  // namespace tolva::kernel_test
