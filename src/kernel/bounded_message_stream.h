#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <capnp/serialize-async.h>
#include <kj/async-io.h>

namespace tolva {

// The Cap'n Proto messages of one peer's stream, read within a bound. A
// message whose segment table announces more than `maxWords` words (or more
// segments than a message may have) fails the read before anything is set
// aside for it, with an error that names the peer and both sizes; the RPC
// system on top then closes the connection. Nor does an announcement alone
// reserve the memory it names: a segment gets memory for at most
// `eagerBytes` at once, and more only as its bytes arrive, doubling. Writes
// go to the stream as they are.
//
// A message's memory outlives the stream if its reader does. When the reader
// goes, the memory is kept for the segments of later messages (a stream at
// full rate would otherwise hand large blocks back to the system and fault
// them in again for the next message). A kept block serves a segment of at
// least half its size, which the stream's bytes then fill; what the segment's
// reader sees is only those bytes (new blocks are made a little larger than
// their segment, up to a quarter, to serve later segments of about its size).
// Kept memory is bounded: at most `maxKeptBlocks` blocks, together no more
// than twice what the messages read and not yet let go held at their most
// while the last `rememberedMessages` messages arrived; the blocks let go
// longest ago go first. So the memory of one large message, or of a burst of
// messages held at once, is let go once the later messages need less.
//
// The stream must outlive it. Everything runs on the stream's event loop.
class BoundedMessageStream final : public capnp::MessageStream {
 public:
  // What a segment may take before its bytes have arrived.
  static constexpr std::uint64_t eagerBytes = std::uint64_t{4} << 20;
  // The most segments a message may have (as Cap'n Proto's own readers allow).
  static constexpr std::uint64_t maxSegments = 512;
  // Messages whose sizes bound the memory kept, and the most blocks kept.
  static constexpr std::size_t rememberedMessages = 64;
  static constexpr std::size_t maxKeptBlocks = 64;
  // Blocks smaller than this are not kept: the allocator recycles them well.
  static constexpr std::uint64_t smallestKeptBytes = 4096;

  // `peer` completes the error texts: "the kernel at 127.0.0.1:41003".
  BoundedMessageStream(kj::AsyncIoStream& stream, std::uint64_t maxWords, std::string peer);

  // Also bounded by the options' traversal limit, as Cap'n Proto's readers are.
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                   capnp::ReaderOptions options,
                                                                   kj::ArrayPtr<capnp::word> scratchSpace) override;
  kj::Promise<void> writeMessage(kj::ArrayPtr<int const> fds,
                                 kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const> segments) override;
  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<kj::ArrayPtr<capnp::word const> const>> messages) override;
  kj::Maybe<int> getSendBufferSize() override;
  kj::Promise<void> end() override;

  // The memory kept for later messages, for tests.
  struct KeptMemory {
    std::size_t blocks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limitBytes = 0;
  };
  KeptMemory keptMemory() const;

  class SegmentMemory;

 private:
  kj::AsyncIoStream& stream_;
  capnp::AsyncIoMessageStream writer_;
  std::uint64_t maxWords_;
  std::string peer_;
  std::shared_ptr<SegmentMemory> memory_;
};

}  // namespace tolva
