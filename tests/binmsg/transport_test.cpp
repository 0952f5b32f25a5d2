#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstring>
#include <future>

#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "binmsg/handle_tcp.h"
#include "binmsg/io_session_raw.h"
#include "scripted_peer.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::Block;
using testing::ManualClock;
using testing::PeerSocket;
using testing::ScriptedPeer;

boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

// Polls, running the session's loop between polls, until `count` messages are in.
void pollUntil(IoSessionRaw& session, SessionRawQueue& messages, std::size_t count) {
  session.poll(messages);
  while (messages.size() < count) {
    session.session().handle()->runOne();
    session.poll(messages);
  }
}

TEST(ReadBuffer, PeerCloseEndsTheReceiveAsClosedAndLeavesTheBufferEmpty) {
  ScriptedPeer peer;
  std::promise<void> received;
  peer.run([&](PeerSocket& socket) {
    socket.send("abc");
    received.get_future().wait();
    socket.close();
  });
  auto handle = std::make_shared<ethernet::HandleTcp>();
  handle->connect(loopback(peer.port()));
  ethernet::ReadBuffer buffer(handle, 1024);
  buffer.readAsync(1024);
  try {
    buffer.readAsync(16);
    FAIL() << "second receive started";
  } catch (QXIOException const& e) {
    EXPECT_STREQ(e.what(), "Transfer is still pending!");
  }
  buffer.waitAsync();
  EXPECT_EQ(buffer.length(), 3u);
  EXPECT_THROW(buffer.readAsync(2048), QXIOException);  // above the maximum size
  buffer.readAsync(1024);
  received.set_value();
  try {
    buffer.waitAsync();
    FAIL() << "no error after the peer closed";
  } catch (QXIOConnectionResetException const& e) {
    EXPECT_NE(std::string(e.what()).find("During a Read, the connection to the device was closed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_FALSE(buffer.pending());
}

TEST(IoSessionRaw, BlocksSplitAnywhereArriveInOrderAndBuffersGoBackWhenReleased) {
  ScriptedPeer peer;
  std::vector<std::uint8_t> stream;
  for (std::uint16_t i = 1; i <= 300; ++i) {
    auto const block = testing::frame(15, i, std::vector<std::uint8_t>(i * 7, static_cast<std::uint8_t>(i)));
    stream.insert(stream.end(), block.begin(), block.end());
  }
  peer.run([&](PeerSocket& socket) {
    // Odd-sized pieces, so that blocks span receives.
    for (std::size_t offset = 0; offset < stream.size(); offset += 997) {
      socket.send(std::vector<std::uint8_t>(stream.begin() + offset,
                                            stream.begin() + std::min(stream.size(), offset + 997)));
    }
    socket.readBlock();  // hold the connection until the client is done
  });
  IoSessionRaw session(loopback(peer.port()));
  SessionRawQueue messages;
  pollUntil(session, messages, 300);
  for (std::uint16_t i = 1; i <= 300; ++i) {
    auto const& m = messages[i - 1];
    ASSERT_EQ(m.reference(), i);
    ASSERT_EQ(m.length(), i * 7u);
    ASSERT_EQ(m.start()[m.length() - 1], static_cast<std::uint8_t>(i));
  }
  // Released records leave from the front only.
  messages[1].markReleased();
  session.poll(messages);
  EXPECT_EQ(messages.front().reference(), 1);
  for (auto& m : messages) m.markReleased();
  session.poll(messages);
  EXPECT_TRUE(messages.empty());
  session.write(messageType(27), 1);
  session.flush();
  peer.join();
}

// The receive pool is fixed while its consumer keeps up; only a consumer
// that holds every buffer gets one more (else nothing could be received),
// and those go again once free.
TEST(IoSessionRaw, TheReceivePoolIsFixedWhileTheConsumerKeepsUpAndGrowsOnlyWhenEveryBufferIsHeld) {
  // 40 MiB of 8 KiB blocks, more than the pool holds: each receive of more
  // than two blocks holds a whole one.
  constexpr std::size_t blocks = 5120;
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < blocks; ++i) {
    auto const block = testing::frame(15, static_cast<std::uint16_t>(i), std::vector<std::uint8_t>(8192, i & 0xff));
    stream.insert(stream.end(), block.begin(), block.end());
  }
  ScriptedPeer peer;
  std::promise<void> firstTaken, secondTaken;
  peer.run([&](PeerSocket& socket) {
    socket.send(stream);
    firstTaken.get_future().wait();
    socket.send(stream);
    secondTaken.get_future().wait();
    socket.send(stream);
    socket.readBlock();  // hold the connection until the client is done
  });
  IoSessionRaw session(loopback(peer.port()));
  auto& pool = session.session().pool();
  SessionRawQueue messages;
  // Polls until `blocks` more records are in, in order and intact (or
  // nothing more can come); releases each one at once when asked to.
  std::uint64_t nextSerial = 0;
  auto take = [&](bool release) {
    std::size_t seen = 0;
    int idle = 0;
    while (seen < blocks) {
      std::size_t const before = seen;
      session.poll(messages);
      for (auto& m : messages) {
        if (m.serial() < nextSerial) continue;
        nextSerial = m.serial() + 1;
        if (m.reference() != static_cast<std::uint16_t>(seen) || m.length() != 8192 ||
            m.start()[8191] != (seen & 0xff)) {
          return seen;
        }
        ++seen;
        if (release) m.markReleased();
      }
      // A pass may end with every receive done; the next poll starts more.
      // Passes with none in flight and nothing new: nothing more can arrive.
      auto& context = session.session().handle()->context();
      if (context.stopped()) context.restart();
      idle = seen == before ? idle + 1 : 0;
      if (seen < blocks && context.run_one() == 0 && idle >= 3) break;
    }
    return seen;
  };
  ASSERT_EQ(take(true), blocks);
  EXPECT_EQ(pool.size(), ScatterBufferReleasing::poolBuffers);
  EXPECT_EQ(pool.extraBuffers(), 0u);
  firstTaken.set_value();
  // Nothing released: the pool runs out, and the stream still arrives whole.
  ASSERT_EQ(take(false), blocks);
  EXPECT_GT(pool.extraBuffers(), 0u);
  EXPECT_EQ(pool.size(), ScatterBufferReleasing::poolBuffers + pool.extraBuffers());
  auto const extra = pool.extraBuffers();
  for (auto& m : messages) m.markReleased();
  secondTaken.set_value();
  ASSERT_EQ(take(true), blocks);
  for (int i = 0; i < 100; ++i) session.poll(messages);
  EXPECT_EQ(pool.size(), ScatterBufferReleasing::poolBuffers);
  EXPECT_EQ(pool.extraBuffers(), extra);
  session.write(messageType(27), 1);
  session.flush();
  peer.join();
}

TEST(IoSessionRaw, ABlockLargerThanAnyReceiveBufferArrivesWhole) {
  std::vector<std::uint8_t> big(3 * ScatterBufferReleasing::bufferSize + 5);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto stream = testing::frame(15, 1, big);
  auto const small = testing::frame(15, 2, std::vector<std::uint8_t>(3, 9));
  stream.insert(stream.end(), small.begin(), small.end());
  ScriptedPeer peer;
  peer.run([&](PeerSocket& socket) {
    socket.send(stream);
    socket.readBlock();  // hold the connection until the client is done
  });
  IoSessionRaw session(loopback(peer.port()));
  SessionRawQueue messages;
  pollUntil(session, messages, 2);
  ASSERT_EQ(messages[0].length(), big.size());
  EXPECT_EQ(std::memcmp(messages[0].start(), big.data(), big.size()), 0);
  EXPECT_GE(messages[0].bufferId(), 32768);  // joined apart from the receive buffers
  // What came after the first receive went straight into the block.
  auto const statistics = session.engine().getStatistics(0);
  EXPECT_EQ(statistics.joinCopiedBytes + statistics.joinReceivedBytes, big.size());
  EXPECT_LE(statistics.joinCopiedBytes,
            ScatterBufferReleasing::bufferSize + session_protocol::StateEngine::directLeast);
  EXPECT_EQ(messages[1].length(), 3u);
  EXPECT_EQ(messages[1].start()[2], 9);
  for (auto& m : messages) m.markReleased();
  session.poll(messages);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(session.session().pool().extraBuffers(), 0u);
  session.write(messageType(27), 1);
  session.flush();
  peer.join();
}

TEST(IoSessionRaw, GathersUpToSixtyFourItemsBeforeItFlushes) {
  ScriptedPeer peer;
  std::vector<Block> blocks;
  peer.run([&](PeerSocket& socket) {
    while (auto block = socket.readBlock()) {
      blocks.push_back(*block);
    }
  });
  {
    IoSessionRaw session(loopback(peer.port()));
    for (std::uint16_t i = 0; i < 32; ++i) {
      session.sessionBuffer().assign(3, 1);
      session.write(messageType(8), i);
    }
    EXPECT_EQ(session.session().filling()->count(), 64u);
    session.write(messageType(8), 99);  // flushes first
    EXPECT_EQ(session.session().filling()->count(), 1u);
    session.write(messageType(27), 100);
    session.flush();
    session.flush();  // nothing queued: returns at once
    session.write(messageType(27), 101);
    session.flush();  // waits for the send before it
  }
  peer.join();
  ASSERT_EQ(blocks.size(), 35u);
  EXPECT_EQ(blocks[0].payload.size(), 3u);
  EXPECT_EQ(blocks[33].payload.size(), 0u);
  EXPECT_EQ(blocks[34].reference, 101);
}

TEST(IoSessionRaw, ASendThatStopsMovingEndsAsALostConnection) {
  testing::LogCapture log;
  ScriptedPeer peer;
  std::promise<void> done;
  peer.run([&](PeerSocket&) { done.get_future().wait(); });  // never reads
  // Every reading of the clock moves it on by 10 s.
  ManualClock clock(std::chrono::seconds(10));
  SessionOptions options;
  options.limits.clock = TimeTracker::makeShared(clock.function());
  IoSessionRaw session(loopback(peer.port()), options);
  try {
    for (int i = 0; i < 1000; ++i) {
      session.sessionBuffer().assign(1 << 20, 0x55);
      session.write(messageType(9), 1);
      session.flush();
    }
    FAIL() << "the stalled peer took a gigabyte";
  } catch (QXIOInternalException const& e) {
    EXPECT_NE(std::string(e.what()).find("During a Write, the connection to the device was lost"),
              std::string::npos)
        << e.what();
  }
  done.set_value();
  auto const messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](auto const& m) { return m.find("timed out during TCP Write") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace tolva
