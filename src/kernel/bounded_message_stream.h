#pragma once

#include <cstdint>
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
// The stream must outlive it. Everything runs on the stream's event loop.
class BoundedMessageStream final : public capnp::MessageStream {
 public:
  // What a segment may take before its bytes have arrived.
  static constexpr std::uint64_t eagerBytes = std::uint64_t{4} << 20;
  // The most segments a message may have (as Cap'n Proto's own readers allow).
  static constexpr std::uint64_t maxSegments = 512;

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

 private:
  kj::AsyncIoStream& stream_;
  capnp::AsyncIoMessageStream writer_;
  std::uint64_t maxWords_;
  std::string peer_;
};

}  // namespace tolva
