/*
 * Runs client operations against a simulated server and checks four outcomes: the awaited result,
 * the requests the server recorded, the captured log and the values that reached sink_. A test
 * starts with connectClient(), since the client needs a connection first. await() hands back a
 * result, while settle() keeps a failure as a value so that its text can be compared. Work the
 * client does in the background needs a roundTrip() or a wait on the sink before its effects are
 * checked.
 */
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "kernel_fixture.h"

namespace tolva::kernel_test {
namespace {

using KernelOperations = KernelTest;

// unwrap() throws the stored failure, whose text is returned. A success gives "no failure", so a
// call that should have been refused shows up as a readable mismatch.
std::string failureText(utils::ts::ExceptionOr<void> const& record) {
  try {
    record.unwrap();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no failure";
}

TEST_F(KernelOperations, GetNodesAddsItsFlagsAndConvertsLazily) {
  connectClient();
  auto events = await(client_->getNodes(NodePaths(std::string("/dev1234/test")), 0));
  auto const get = calls("getValue");
  ASSERT_EQ(get.size(), 1u);
  // The caller passed 0, so these bits come from the client. Recorded fields are text, and the
  // number is compared in decimal: 0x100087 is "1048711".
  EXPECT_EQ(get[0].field("flags"), std::to_string(0x100087));
  EXPECT_EQ(get[0].field("lookupMode"), "withExpansion");
  ASSERT_EQ(events.size(), 2u);  // b and c; a cannot be read
  auto event = std::make_unique<QXEvent>();
  events[1]->populate(*event);
  EXPECT_EQ(event->valueType, 32u);
  // The path was asked for in lower case and comes back in upper case in the event.
  EXPECT_STREQ(event->path, "/DEV1234/TEST/C");
  EXPECT_EQ(event->value.doubleDataTS[0].value, 2.5);
  EXPECT_FALSE(events[1]->hasMoreData());
}

TEST_F(KernelOperations, RefusedAndAnsweredAtOnce) {
  connectClient();
  auto event = std::make_unique<QXEvent>();
  EXPECT_EQ(failureText(settle(client_->poll(*event, std::chrono::milliseconds(0)))),
            "Cannot call 'poll' directly on a capnp connection.");
  EXPECT_EQ(failureText(settle(client_->getSample(NodePath("/dev1234/demods/0/sample"), nullptr, 0, 0))),
            "Device DEV1234 does not support the 'getSample' function. To obtain samples, it is recommended to "
            "subscribe to the path '/dev1234/demods/0/sample' and then call 'poll'.");
  EXPECT_EQ(failureText(settle(client_->getSample(NodePath("/qx/about/version"), nullptr, 0, 0))),
            "Function 'getSample' cannot be called with path /qx/about/version");
  EXPECT_FALSE(await(client_->isKx4Server()));
  await(client_->updateDevices());
  await(client_->connectDevice(DeviceSerial(1234), UnparsedDeviceInterface(std::string("1GbE")), ""));
  await(client_->setCancelCallback({}));
  EXPECT_TRUE(client_->hasNewGetSupport());
  EXPECT_FALSE(client_->needsDirectPolling());
  EXPECT_FALSE(client_->isServerRevisionAvailable());
  // Checked last because it covers the whole test: the refusals, updateDevices and connectDevice
  // were all answered without a request to the server.
  EXPECT_EQ(server_->wireLog().size(), 0u);
}

TEST_F(KernelOperations, SyncFlushesPendingSetsAndReadsTheDeviceTick) {
  connectClient();
  // Moves device time off zero, so that the check for a timestamp above 0 means something.
  server_->advance(123456);
  testing::LogCapture log;
  // The path does not exist, yet awaiting an asynchronous set succeeds. Its failure appears in the
  // log once sync() has flushed the pending sets.
  await(client_->setDoubleData(NodePath("/dev1234/nothing"), 1, SetValueMode::async));
  auto const stamps = await(client_->sync());
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].device, DeviceSerial(1234));
  auto const node = server_->store().find("/dev1234/raw/stats/sync");
  ASSERT_TRUE(node);
  EXPECT_EQ(stamps[0].timestamp, node->timestamp);
  EXPECT_GT(stamps[0].timestamp, 0u);
  auto const get = calls("getValue");
  ASSERT_EQ(get.size(), 1u);
  // The path goes out without its device prefix, although the store knows the node as
  // /dev1234/raw/stats/sync.
  EXPECT_EQ(get[0].field("pathExpression"), "raw/stats/sync");
  // The failed set shows in the log; the flush itself did not fail.
  EXPECT_TRUE(contains(log.messages(), "Setting of path '/dev1234/nothing' failed"));
  EXPECT_EQ(countContaining(log.messages(), "Flushing of outstanding set commands failed"), 0u);
  await(client_->echoDevice(DeviceSerial(1234)));
}

TEST_F(KernelOperations, ValuesAsPollDataGoIntoTheSinkSkippingFailedNodes) {
  connectClient();
  testing::LogCapture log;
  await(client_->getValueAsPollData(NodePath("/dev1234/test")));
  ASSERT_EQ(sink_.values.size(), 2u);
  EXPECT_EQ(sink_.values[0].path, "/dev1234/test/b");
  EXPECT_EQ(sink_.values[1].path, "/dev1234/test/c");
  EXPECT_EQ(countContaining(log.messages(), "Failed to get a value as poll data for path /dev1234/test: "), 1u);
  // A path that matches nothing fails the call, unlike the unreadable node above, which is logged
  // and skipped.
  expectFailure<ApiNotFoundException>(client_->getValueAsPollData(NodePath("/dev1234/nothing")));

  // In the background: false at once, the values later, a failure only logged.
  EXPECT_FALSE(await(client_->asyncGetValueAsPollData(NodePath("/dev1234/test/b"), 7)));
  EXPECT_FALSE(await(client_->asyncGetValueAsPollData(NodePath("/dev1234/nothing"), 8)));
  // Two values are already in the sink from the first read, so the third is the background one.
  wait(sink_.waitFor(3));
  roundTrip();
  EXPECT_EQ(countContaining(log.messages(), "An exception occurred when executing asyncGetValueAsPollData(/dev1234/nothing): "),
            1u);
}

TEST_F(KernelOperations, AsyncSubscribeAnswersFalseAndWorksInTheBackground) {
  connectClient();
  EXPECT_FALSE(await(client_->asyncSubscribe(NodePath("/dev1234/test/b"), true, 1)));
  // Listing, then subscribing: after two round trips the kernel holds it.
  roundTrip();
  roundTrip();
  ASSERT_EQ(calls("subscribe").size(), 1u);
  server_->setValue("/dev1234/test/b", 6.0);
  wait(sink_.waitFor(1));
  EXPECT_FALSE(await(client_->asyncSubscribe(NodePath("/dev1234/test/b"), false, 2)));
  roundTrip();
  roundTrip();
  EXPECT_EQ(calls("unsubscribe").size(), 1u);
}

}  // namespace
}  // namespace tolva::kernel_test
