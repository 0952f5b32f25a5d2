// Cap'n Proto messages from a kernel: any bytes as a sequence of framed
// messages (segment table and segments, as they arrive on a stream), read
// with the kernel connection's reader options. Each message's root is a
// streamed value: it is queued by path as subscriptions queue it and polled
// into events at the API level the first byte chooses, and it is converted
// to the values that reads and sets return.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <capnp/serialize.h>
#include <kj/async.h>
#include <kj/exception.h>
#include <kj/timer.h>

#include "base/errors/exception.h"
#include "connection/fair_queue.h"
#include "fuzz_input.h"
#include "kernel/capnp_api_deserializer.h"

using namespace tolva;

namespace {

// As the kernel connection reads its messages.
capnp::ReaderOptions readerOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::uint64_t{1} << 30;
  return options;
}

template <class T>
void convert(tolva_capnp::AnnotatedValue::Reader value) {
  try {
    kernel::CapnpApiDeserializer::convertTo<T>(value);
  } catch (Exception const&) {
  } catch (kj::Exception const&) {
  }
}

struct Loop {
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::TimerImpl timer{kj::origin<kj::TimePoint>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Loop loop;
  static auto const event = std::make_unique<QXEvent>();
  fuzz::Input in(data, size);
  auto const level = static_cast<QXAPIVersion_enum>(in.below(7));
  auto const bytes = in.bytes(in.remaining());
  // Messages are read in place from word-aligned memory.
  std::vector<capnp::word> words((bytes.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());

  FairQueue queue(loop.timer, std::make_unique<CapnpApiDeserializer>(level), 1 << 24, ReportStreamingError::yes);
  std::vector<std::unique_ptr<capnp::FlatArrayMessageReader>> messages;
  kj::ArrayPtr<capnp::word const> rest(words.data(), words.size());
  while (rest.size() > 0 && messages.size() < 8) {
    try {
      messages.push_back(std::make_unique<capnp::FlatArrayMessageReader>(rest, readerOptions()));
      rest = kj::ArrayPtr<capnp::word const>(messages.back()->getEnd(), rest.end());
      auto const value = messages.back()->getRoot<tolva_capnp::AnnotatedValue>();
      convert<long>(value);
      convert<double>(value);
      convert<std::complex<double>>(value);
      convert<std::vector<unsigned char>>(value);
      convert<SyncTimestamp>(value);
      convert<kernel::CapnpApiDeserializer::SetOutcome>(value);
      queue.push(value);
    } catch (Exception const&) {
    } catch (kj::Exception const&) {
      break;  // the framing cannot be followed
    }
  }
  for (int i = 0; i < 64; ++i) {
    auto const filled = queue.tryPopulate(*event);
    if (filled.hasException()) continue;  // the failing values stay; the next path takes its turn
    if (!filled.unwrap()) break;
  }
  return 0;
}
