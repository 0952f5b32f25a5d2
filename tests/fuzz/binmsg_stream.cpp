// The received side of the binary message protocol: the server's text banner,
// then a byte stream cut into receives of a size the input chooses (those
// into a large block's rest made straight into it), framed into blocks, and
// every block
// decoded as polling and the request paths decode it (value messages with
// their records and vector frames, scope frames through their tracker, error
// replies). The first bytes choose the receive size and the API level, and
// give the banner's length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "base/utils/clock.h"
#include "binmsg/api_deserializer.h"
#include "binmsg/binmsg_connection.h"
#include "binmsg/client_socket.h"
#include "binmsg/scope_frames_tracker.h"
#include "binmsg/session_raw_sequence.h"
#include "binmsg/state_engine.h"
#include "fuzz_input.h"
#include "protocol/capnp_event_assembler.h"

using namespace tolva;

namespace {

// The bytes of one receive, as the decoder sees a socket's buffer.
struct Receive {
  explicit Receive(std::vector<std::uint8_t> bytes) : data(std::move(bytes)), position(data.data()) {}
  std::uint8_t*& readPosition() { return position; }
  std::uint8_t const* dataEnd() const { return data.data() + length; }
  void empty() {
    length = 0;
    position = data.data();
  }
  std::vector<std::uint8_t> data;
  std::uint8_t* position;
  std::size_t length = data.size();
};

// A transport that only has the banner line to give.
class BannerSocket final : public ClientSocket {
 public:
  explicit BannerSocket(std::string line) : line_(std::move(line)) {}

 protected:
  void doSendHelloMsg(session_protocol::BinmsgHelloExchange) override {}
  void doPoll(SessionRawQueue&) override {}
  std::string doReadLineSync() const override { return line_; }
  void doWrite(MessageType, std::uint16_t) override {}
  void doWrite(std::uint8_t const*, std::size_t) override {}
  void doFlush() override {}
  bool doIncludeTimestamp() const override { return true; }
  std::size_t doMaxSendSize() const override { return 1 << 16; }
  std::vector<std::uint8_t>& doSessionBuffer() override { return buffer_; }

 private:
  std::string line_;
  std::vector<std::uint8_t> buffer_;
};

constexpr std::uint16_t valueMessage = 15;
constexpr std::uint16_t errorReply = 16;
constexpr std::uint16_t scopeFrames = 35;

QXEvent& sharedEvent() {
  static auto const event = std::make_unique<QXEvent>();
  return *event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto const cut = in.take<std::uint8_t>();
  auto const level = static_cast<QXAPIVersion_enum>(in.below(7));
  BannerSocket banner(in.text(128));
  try {
    BinmsgConnection::determineProtocol(BinmsgConnection::readServerHelloMsg(banner), level);
  } catch (Exception const&) {
  }
  auto const stream = in.bytes(in.remaining());

  session_protocol::StateEngine engine(32768);
  SessionRawQueue messages;
  std::vector<std::unique_ptr<Receive>> receives;
  try {
    for (std::size_t offset = 0; offset < stream.size();) {
      auto const n = cut == 0 ? stream.size() : std::min<std::size_t>(cut, stream.size() - offset);
      // As the session receives: straight into a large block being joined when the engine names it.
      if (auto const target = engine.receiveTarget(); !target.empty()) {
        auto const taken = std::min(n, target.size());
        std::memcpy(target.data(), stream.data() + offset, taken);
        engine.acceptReceived(taken, messages);
        offset += taken;
        continue;
      }
      receives.push_back(std::make_unique<Receive>(
          std::vector<std::uint8_t>(stream.begin() + offset, stream.begin() + offset + n)));
      engine.process(*receives.back(), messages, static_cast<std::uint16_t>(receives.size() - 1));
      offset += n;
    }
  } catch (Exception const&) {
    // The stream cannot be followed beyond this point; what was framed stays.
  }

  auto now = TimeTracker::TimePoint{};
  auto const clock = TimeTracker::makeShared([&now] { return now; });
  std::map<std::string, std::unique_ptr<ScopeFramesTracker>> trackers;
  auto& event = sharedEvent();
  SessionRawSequenceQueueIndex index;
  index.adjust(messages);
  while (index < messages.size()) {
    auto& message = messages[index()];
    ++index;
    if (!isReadyForUse(message)) continue;
    try {
      if (toNumber(message.type()) == errorReply) {
        message.markReleased();
        getErrorInformation(message);
        continue;
      }
      if (toNumber(message.type()) != valueMessage) {
        message.markReleased();
        continue;
      }
      Cursor cursor = message.start();
      Cursor const end = message.end();
      auto const valueType = getValueType(cursor, end);
      auto const count = getCount(cursor, end);
      auto const path = getPath(cursor, end);
      if (valueType == scopeFrames) {
        if (path.size() >= sizeof(event.path)) {
          message.markReleased();
          continue;
        }
        auto& tracker = trackers[path];
        if (!tracker) tracker = std::make_unique<ScopeFramesTracker>(messages, clock, path, level);
        tracker->process(event, index);
        continue;
      }
      message.markReleased();
      if (path.size() >= sizeof(event.path)) continue;
      event.valueType = valueType;
      event.count = count;
      detail::setEventPath(path, event);
      setEventData(cursor, end, event);
      ApiDeserializer::fillEvent(message, event);
    } catch (Exception const&) {
      message.markReleased();
    }
  }
  // No continuation comes: each tracker delivers what it holds.
  now += std::chrono::hours(1);
  for (auto& [path, tracker] : trackers) {
    for (int i = 0; i < 64; ++i) {
      try {
        if (!tracker->hasTimeoutExpired(event)) break;
      } catch (Exception const&) {
        break;
      }
    }
  }
  return 0;
}
