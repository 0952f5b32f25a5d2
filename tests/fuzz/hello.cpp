// The fixed-length hello that opens every stream to an orchestrator or a
// kernel: the 256 bytes the handshake reads, parsed and checked for both kinds
// of server. Inputs shorter than the hello are padded with NULs, longer ones cut.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kj/array.h>

#include "base/errors/exception.h"
#include "connection/pre_capnp_handshake.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::vector<kj::byte> hello(256, 0);
  std::memcpy(hello.data(), data, size < hello.size() ? size : hello.size());
  for (auto const kind : {PreCapnpHandshake::ServerType::orchestrator, PreCapnpHandshake::ServerType::kernel}) {
    try {
      PreCapnpHandshake::parseAndCheckHelloMessage(kj::arrayPtr(hello.data(), hello.size()), kind);
    } catch (Exception const&) {
    }
  }
  return 0;
}
