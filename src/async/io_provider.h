#pragma once

#include <kj/async-io.h>
#include <kj/io.h>

namespace tolva::kj_asio {

// Where a connection takes its network, its timer and the wrapping of an
// existing socket from, whichever executor it runs on.
class IoProvider {
 public:
  virtual ~IoProvider() = default;
  virtual kj::Network& network() = 0;
  virtual kj::Timer& timer() = 0;
  // The returned stream owns the descriptor.
  virtual kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) = 0;
};

}  // namespace tolva::kj_asio
