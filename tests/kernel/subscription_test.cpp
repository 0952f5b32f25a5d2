/*
 * Follows a subscription from the client's request to the values arriving in the sink, and then to
 * its end. Most tests go through the client: they subscribe, change values on the simulated server
 * and wait for the sink to fill. The last two use SubscriptionLifetime and SubscriptionServer
 * alone on an event loop of their own. The link between the two ends is a promise: when it is
 * fulfilled, the streaming handle refuses further values as disconnected, which lets the kernel
 * end a stream it was not told about.
 */
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "kernel/subscription_server.h"
#include "kernel_fixture.h"

namespace tolva::kernel_test {
namespace {

using KernelSubscriptions = KernelTest;

TEST_F(KernelSubscriptions, SubscribedLeavesStreamIntoTheSinkAndAreNotSentTwice) {
  connectClient();
  await(client_->subscribe(NodePath("/dev1234/test/b")));
  // The first call has been awaited, so the leaf is known to be held and this one succeeds without
  // a request.
  await(client_->subscribe(NodePath("/dev1234/test/b")));
  EXPECT_EQ(calls("subscribe").size(), 1u);

  server_->setValue("/dev1234/test/b", 4.25);
  server_->setValue("/dev1234/test/b", 4.5);
  wait(sink_.waitFor(2));
  EXPECT_EQ(sink_.values[0].path, "/dev1234/test/b");
  // Both changes arrive, in order; the later value does not replace the earlier one.
  EXPECT_EQ(sink_.values[0].number, 4.25);
  EXPECT_EQ(sink_.values[1].number, 4.5);

  // Only the leaves not yet subscribed go out.
  await(client_->subscribe(NodePath("/dev1234/test/c")));
  EXPECT_EQ(calls("subscribe").size(), 2u);
}

TEST_F(KernelSubscriptions, UnsubscribingStopsTheStreamAndTheKernelHearsOfIt) {
  connectClient();
  await(client_->subscribe(NodePath("/dev1234/test/b")));
  auto const removed = await(client_->unsubscribe(NodePath("/dev1234/test/b")));
  EXPECT_EQ(removed, std::vector<std::string>{"/dev1234/test/b"});
  // Lets the request reach the server before it is counted.
  roundTrip();
  ASSERT_EQ(calls("unsubscribe").size(), 1u);
  EXPECT_EQ(calls("unsubscribe")[0].field("paths"), "/dev1234/test/b");
  // The kernel stopped because of the unsubscribe request, not because it ran into a refusing
  // handle.
  EXPECT_EQ(calls("streamEnded").size(), 0u);
}

TEST_F(KernelSubscriptions, AnEndedSubscriptionRefusesWhatTheKernelStillSends) {
  connectClient();
  // A subscription whose end the kernel does not hear of: only the refusal of
  // its streaming handle can stop the kernel.
  auto lifetime = std::make_unique<SubscriptionLifetime>(
      await(client_->connection().subscribe("/dev1234/test/b", sink_)));
  server_->setValue("/dev1234/test/b", 1.0);
  wait(sink_.waitFor(1));
  // Ends the subscription on this side only. From here on the handle refuses values.
  lifetime.reset();
  roundTrip();
  // The kernel learns of the refusal from the call after the refused one:
  // values go on changing until it has ended the stream.
  double next = 2.0;
  // The last function runs between checks of the condition. It changes the value again and again
  // because a refusal is noticed only when there is something to send.
  ASSERT_TRUE(testing::waitUntil(
      "the kernel's end of the refused stream", [&] { return !calls("streamEnded").empty(); }, [&] {
        server_->setValue("/dev1234/test/b", next++);
        roundTrip();
        roundTrip();
      }));
  auto const ended = calls("streamEnded");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("type"), "DISCONNECTED");
  EXPECT_NE(ended[0].field("description").find("Client requested to unsubscribe from node /dev1234/test/b"),
            std::string::npos)
      << ended[0].field("description");
  // Just the 1.0 from before the end: the refused values, from 2.0 upwards, did not get into the
  // sink.
  EXPECT_EQ(sink_.values.size(), 1u);
}

TEST_F(KernelSubscriptions, AWildcardWithNothingSubscribedUnsubscribesNothing) {
  connectClient();
  EXPECT_TRUE(await(client_->unsubscribe(NodePath("/dev1234/test/*"))).empty());
  EXPECT_TRUE(await(client_->unsubscribe(NodePath("/dev1234/nothing/*"))).empty());
  // Without a wildcard the path must exist.
  EXPECT_TRUE(await(client_->unsubscribe(NodePath("/dev1234/test/b"))).empty());
  expectFailure<ApiNotFoundException>(client_->unsubscribe(NodePath("/dev1234/nothing")));
  roundTrip();
  EXPECT_EQ(calls("unsubscribe").size(), 0u);
  expectFailure<ApiNotFoundException>(client_->subscribe(NodePath("/dev1234/nothing")));
  EXPECT_EQ(calls("subscribe").size(), 0u);
}

TEST_F(KernelSubscriptions, AFailedLeafFailsTheCallAndTheOthersStream) {
  connectClient();
  // a cannot be read, so the kernel refuses to stream it; b and c are fine.
  auto const e = expectFailure<ApiServerException>(client_->subscribe(NodePath("/dev1234/test")));
  // The code of the one refused leaf is that of the whole call.
  EXPECT_EQ(e.code().value(), 0x8020);
  // One request for each of the leaves a, b and c, so the refusal of a does not keep the others
  // from being sent.
  EXPECT_EQ(calls("subscribe").size(), 3u);
  server_->setValue("/dev1234/test/c", 9.0);
  wait(sink_.waitFor(1));
  EXPECT_EQ(sink_.values[0].path, "/dev1234/test/c");
  // The accepted leaves are held: a second subscription sends only the refused one.
  expectFailure<ApiServerException>(client_->subscribe(NodePath("/dev1234/test")));
  EXPECT_EQ(calls("subscribe").size(), 4u);
}

TEST_F(KernelSubscriptions, OverlappingSubscriptionsOfOneLeafKeepItStreaming) {
  connectClient();
  // Both calls start before either is awaited, so the second cannot yet see the leaf as held. That
  // is why two requests go out here, where awaiting one after the other gives a single one.
  auto first = client_->subscribe(NodePath("/dev1234/test/b"));
  auto second = client_->subscribe(NodePath("/dev1234/test/b"));
  await(std::move(first));
  await(std::move(second));
  EXPECT_EQ(calls("subscribe").size(), 2u);
  server_->setValue("/dev1234/test/b", 3.0);
  server_->setValue("/dev1234/test/b", 3.5);
  wait(sink_.waitFor(2));
  EXPECT_EQ(sink_.values.size(), 2u);
  // Also rules out doubled delivery: if both streams fed the sink, the second entry would be
  // another 3.0.
  EXPECT_EQ(sink_.values[1].number, 3.5);
}

TEST_F(KernelSubscriptions, DemodulatorSamplesStreamAsVectorDataRecords) {
  connectClient();
  await(client_->subscribe(NodePath("/dev1234/demods/0/sample")));
  roundTrip();
  // One second of device time at the default rate gives samples.
  server_->advanceToSeconds(1.0);
  wait(sink_.waitFor(1));
  auto const& first = sink_.values.front();
  EXPECT_EQ(first.path, "/dev1234/demods/0/sample");
  EXPECT_EQ(first.which, tolva_capnp::Value::VECTOR_DATA);
  EXPECT_EQ(first.vectorValueType, 72);
  EXPECT_GT(first.vectorBytes, 0u);
  // A 56-byte extra header, then one (x, y) pair of 16 bytes a sample.
  EXPECT_GT(first.vectorBytes, 56u);
  // Three samples, for example, make 56 + 3 * 16 = 104 bytes. The check for more than 56 bytes is
  // needed as well, because the unsigned subtraction wraps: a record of 40 bytes would still give
  // a multiple of 16.
  EXPECT_EQ((first.vectorBytes - 56) % 16, 0u);
  EXPECT_GT(first.timestamp, 0u);
}

TEST_F(KernelSubscriptions, DestroyingTheConnectionEndsEveryStreamWithoutUnsubscribing) {
  connectClient();
  await(client_->subscribe(NodePath("/dev1234/test/b")));
  // Drops the client while the leaf is still subscribed.
  client_.reset();
  server_->setValue("/dev1234/test/b", 3.0);
  connectClient();
  EXPECT_EQ(calls("unsubscribe").size(), 0u);
  // The sink belongs to the fixture and outlives the client, so a value from the old stream would
  // be seen here.
  EXPECT_TRUE(sink_.values.empty());
}

}  // namespace
}  // namespace tolva::kernel_test

namespace tolva::kernel_test {
namespace {

TEST(KernelSubscriptionLifetime, EveryListenerHearsTheEndAndAMoveCarriesIt) {
  // Promises need an event loop on the thread. It is declared first so that it is destroyed after
  // the promises that use it.
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  auto lifetime = std::make_unique<SubscriptionLifetime>();
  auto first = lifetime->onDestruction();
  auto second = lifetime->onDestruction();
  SubscriptionLifetime moved(std::move(*lifetime));
  lifetime.reset();  // moved from: ends nothing
  // poll() runs what is ready without blocking. False means that destroying the moved-from object
  // did not signal the end, which now belongs to the new owner.
  EXPECT_FALSE(first.poll(waitScope));
  { auto gone = std::move(moved); }
  EXPECT_TRUE(first.poll(waitScope));
  EXPECT_TRUE(second.poll(waitScope));
}

TEST(KernelSubscriptionServer, PushesInOrderUntilTheSubscriptionEndsThenRefusesAsDisconnected) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  RecordingSink sink;
  auto paf = kj::newPromiseAndFulfiller<void>();
  SubscriptionServer server("/dev1234/test/b", sink, kj::mv(paf.promise));
  capnp::MallocMessageBuilder message;
  auto values = message.initRoot<tolva_capnp::StreamingHandle::SendValuesParams>().initValues(3);
  for (unsigned i = 0; i < 3; ++i) {
    values[i].getMetadata().setPath("/dev1234/test/b");
    values[i].initValue().setDouble(i);
  }
  // A reader points into the message, so the builder must stay alive through both calls that use
  // it.
  auto const params = message.getRoot<tolva_capnp::StreamingHandle::SendValuesParams>().asReader();
  server.sendValues(params).wait(waitScope);
  ASSERT_EQ(sink.values.size(), 3u);
  EXPECT_EQ(sink.values[2].number, 2.0);

  paf.fulfiller->fulfill();
  // Runs the loop so that the server takes note of the fulfilled promise before the next call.
  waitScope.poll();
  try {
    server.sendValues(params).wait(waitScope);
    ADD_FAILURE() << "no refusal";
  } catch (kj::Exception const& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_NE(std::string(e.getDescription().cStr()).find("Client requested to unsubscribe from node /dev1234/test/b"),
              std::string::npos);
  }
  EXPECT_EQ(sink.values.size(), 3u);
}

}  // namespace
}  // namespace tolva::kernel_test
