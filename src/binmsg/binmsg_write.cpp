/*
 * Sends node writes to the server over one connection and waits for the answers where the mode
 * asks for it. Numeric, binary and vector sets build a message, give it a fresh reference and
 * match replies by that reference. Async and transactional sets skip that wait in the numeric and
 * binary paths, whereas a vector write in async mode still collects its acknowledgements. On a Kx4
 * server transactional sets are waited for like synchronous ones, and ending a transaction or
 * syncing becomes an echo round over the devices. The methods share the message buffer, the reply
 * scan index, the timers and the server kind flag.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/utils/statistics.h"
#include "base/utils/steady_sleep.h"
#include "binmsg/api_deserializer.h"
#include "binmsg/binmsg_connection.h"
#include "connection/blocking_execution_flow.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {

using std::chrono::milliseconds;

// Bounds the wait for a set's reply, for the next vector acknowledgement and for a whole echo
// round.
constexpr milliseconds replyTimeout{15000};
// Longer than the set timeout; used where the server answers a sync or the end of a transaction.
constexpr milliseconds syncTimeout{60000};
constexpr std::int64_t defaultTransactionTimeout = 60;

// Message type numbers on the wire. The enum is unscoped so its values compare directly with what
// toNumber returns for a message's type.
enum : std::uint16_t {
  setBytesRequest = 9,
  setStatusReply = 10,
  valueMessage = 15,
  errorReply = 16,
  syncSetBytesRequest = 21,
  syncRequest = 26,
  syncedReply = 27,
  vectorBlockRequest = 31,
  vectorBlockAck = 32,
  transactionMarker = 50,
  transactionDone = 51,
  beginTransactionWithTimeout = 52,
  endTransactionWithTimeout = 53,
};

// Maps a C++ value type to its request numbers and to the value type expected in the reply. The
// primary template has no definition, so using setNumeric with another type fails to compile.
template <class T>
struct SetTraits;
template <>
struct SetTraits<double> {
  static constexpr std::uint16_t plain = 8, sync = 20, valueType = QXVT_DOUBLE_DATA;
};
template <>
struct SetTraits<std::int64_t> {
  static constexpr std::uint16_t plain = 7, sync = 19, valueType = QXVT_INTEGER_DATA;
};
template <>
struct SetTraits<std::complex<double>> {
  static constexpr std::uint16_t plain = 48, sync = 49, valueType = QXVT_COMPLEX_DATA;
};

// Reads one value and moves the cursor past it, so calls must follow the order of the fields in
// the message.
template <class T>
T readValue(Cursor& cursor, Cursor end) {
  // The cursor is compared with the end first because a negative distance cast to size_t would
  // become huge and pass the size test.
  if (cursor > end || static_cast<std::size_t>(end - cursor) < sizeof(T)) {
    reportCorruptedData();
  }
  T value;
  // Copying the bytes avoids a misaligned read, as a field may start at any offset in the message.
  std::memcpy(&value, cursor, sizeof(T));
  cursor += sizeof(T);
  return value;
}

[[noreturn]] void throwServerError(SessionRawSequence const& message) {
  auto const error = getErrorInformation(message);
  auto const code = static_cast<QXResult_enum>(error.code);
  if (error.text) {
    BOOST_THROW_EXCEPTION(ApiServerException(code, *error.text));
  }
  BOOST_THROW_EXCEPTION(ApiServerException(code));
}

// Ends handling of a reply that was not the expected one: an error reply is raised with the
// server's own code and text, another type as a general command error.
[[noreturn]] void reportCommandError(SessionRawSequence const& message) {
  if (toNumber(message.type()) == errorReply) {
    throwServerError(message);
  }
  BOOST_THROW_EXCEPTION(ApiCommandException());
}

// A set's value as its refusal names it: nan, inf and -inf as such.
template <class T>
std::string valueText(T const& value) {
  std::ostringstream text;
  // Seventeen significant digits identify a double uniquely, so the text names the exact value:
  // 0.1 is written as 0.10000000000000001.
  text.precision(17);
  text << value;
  return text.str();
}

std::string lowerCase(std::string text) {
  std::locale const locale;
  for (auto& c : text) {
    // The two-argument tolower takes a char as it is, whereas the C function has undefined
    // behaviour for negative chars.
    c = std::tolower(c, locale);
  }
  return text;
}

}  // namespace

// Remembers a description of a set whose reply is not awaited, keyed by its reference. The list is
// bounded: when it is full the oldest entry goes before the new one is added.
void BinmsgConnection::nameOpenSet(std::uint16_t reference, std::string description) {
  if (openSets_.size() == kNamedOpenSets) openSets_.pop_front();
  openSets_.emplace_back(reference, std::move(description));
}

// Services the socket only when the service timer has run out, so a fast run of transactional sets
// does not poll on every call. Returns whether it polled.
bool BinmsgConnection::fetchData() {
  if (!socketServiceTimer_.expiredAfterUpdate()) {
    return false;
  }
  socketServiceTimer_.restart();
  pollSocket();
  scanForOtherErrors(0);
  return true;
}

// Common path of the numeric sets. The fields are appended first and writeMessage then closes them
// under a reference. Only a set that waits can return a value; the others return an empty
// optional.
template <class T>
std::optional<T> BinmsgConnection::setNumeric(NodePath const& path, T const& value, SetValueMode mode) {
  UseGuard guard(*this);
  checkConnected();
  appendStringToMessage(path);
  if constexpr (std::is_same_v<T, std::complex<double>>) {
    appendToMessage(value.real());
    appendToMessage(value.imag());
  } else {
    appendToMessage(value);
  }
  auto const reference = nextReference();
  // Async and transactional sets both use the plain request number, even when a Kx4 server makes
  // the transactional one wait below.
  writeMessage(mode == SetValueMode::sync ? SetTraits<T>::sync : SetTraits<T>::plain, reference);
  if (mode == SetValueMode::async) {
    nameOpenSet(reference, "the asynchronous set of '" + path.string() + "' to " + valueText(value));
    flushSocket();
    return std::nullopt;
  }
  // Inside a transaction nothing is flushed here; endTransaction flushes and waits for the closing
  // reply. A Kx4 server has no such reply in this code, so its sets go on to the wait below.
  if (mode == SetValueMode::transactional && !isKx4Server_) {
    nameOpenSet(reference, "the transactional set of '" + path.string() + "' to " + valueText(value));
    fetchData();
    return std::nullopt;
  }
  flushSocket();
  // The replies are consumed and checked for errors even if the value is then withheld because
  // sync replies are not trusted.
  auto result = processSetNumericReply<T>(reference, path);
  return trustSyncSetReplies_ ? result : std::nullopt;
}

// Expects two messages under the same reference: a status holding a count, then the value. An
// empty result means the set succeeded but the node reported a value of another type than T.
template <class T>
std::optional<T> BinmsgConnection::processSetNumericReply(std::uint16_t reference, std::string const& path) {
  constexpr bool complexSet = std::is_same_v<T, std::complex<double>>;
  auto const reply = pollAndWaitForMsgRef(reference, replyTimeout);
  switch (toNumber(reply->type())) {
    case setStatusReply:
      break;
    case errorReply:
      if constexpr (!complexSet) {
        // The bare code would not tell the caller what to do, so for real-valued sets it is
        // replaced by a hint to use the complex set.
        if (getErrorCode(*reply) == QX_ERROR_NOT_SUPPORTED) {
          BOOST_THROW_EXCEPTION(QXAPIException("Writing to the complex node '" + path +
                                                   "' with set double or integer is not supported. Use "
                                                   "setComplex instead.",
                                               QX_ERROR_NOT_SUPPORTED));
        }
      }
      throwServerError(*reply);
    default:
      BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  Cursor statusCursor = reply->start();
  // A count of zero means the path matched no node. No value message is awaited in that case.
  if (getCount(statusCursor, reply->end()) == 0) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  auto const value = pollAndWaitForMsgRef(reference, replyTimeout);
  if (toNumber(value->type()) != valueMessage) {
    reportCommandError(*value);
  }
  Cursor cursor = value->start();
  Cursor const end = value->end();
  // Type, count and path precede the value, and these calls walk the cursor over them; the path is
  // read only to get past it.
  auto const valueType = getValueType(cursor, end);
  auto const count = getCount(cursor, end);
  getPath(cursor, end);
  if (count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A set command should only return a single value as reply."));
  }
  if (valueType != QXVT_DOUBLE_DATA && valueType != QXVT_INTEGER_DATA && valueType != QXVT_COMPLEX_DATA) {
    BOOST_THROW_EXCEPTION(Exception("Illegal data type in numeric reply during processing of set command."));
  }
  if constexpr (complexSet) {
    if (valueType != QXVT_COMPLEX_DATA) {
      // A real-valued node took the value: there is no complex value to report.
      return std::nullopt;
    }
    // Eight bytes precede the two doubles in a complex value and are skipped.
    readValue<std::uint64_t>(cursor, end);
    auto const real = readValue<double>(cursor, end);
    auto const imag = readValue<double>(cursor, end);
    return T(real, imag);
  } else {
    // Setting the integer 3 on a node that reports doubles ends here: the write went through, but
    // the reply's bytes must not be read as an integer.
    if (valueType != SetTraits<T>::valueType) {
      // The node is of the other real type or complex; its value is not ours.
      return std::nullopt;
    }
    return readValue<T>(cursor, end);
  }
}

std::optional<double> BinmsgConnection::setDoubleData(NodePath const& path, double value, SetValueMode mode) {
  return setNumeric<double>(path, value, mode);
}

std::optional<std::int64_t> BinmsgConnection::setIntegerData(NodePath const& path, std::int64_t value,
                                                              SetValueMode mode) {
  return setNumeric<std::int64_t>(path, value, mode);
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(NodePath const& path,
                                                                     std::complex<double> const& value,
                                                                     SetValueMode mode) {
  return setNumeric<std::complex<double>>(path, value, mode);
}

void BinmsgConnection::setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& bytes,
                                     SetValueMode mode) {
  UseGuard guard(*this);
  // The length travels as a 32-bit field, so a larger size would be cut off by the cast below.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  checkConnected();
  appendStringToMessage(path);
  appendToMessage(static_cast<std::uint32_t>(bytes.size()));
  appendBytesToMessage(bytes.data(), bytes.size());
  auto const reference = nextReference();
  writeMessage(mode == SetValueMode::sync ? syncSetBytesRequest : setBytesRequest, reference);
  if (mode == SetValueMode::async) {
    flushSocket();
    return;
  }
  if (mode == SetValueMode::transactional && !isKx4Server_) {
    fetchData();
    return;
  }
  flushSocket();
  // Holds the number of value messages that follow the status. It is declared outside the block so
  // that the status reply's handle is gone before the next wait.
  std::uint32_t status = 0;
  {
    auto const reply = pollAndWaitForMsgRef(reference, replyTimeout);
    if (toNumber(reply->type()) != setStatusReply) {
      reportCommandError(*reply);
    }
    if (reply->length() < 4) {
      reportCorruptedData();
    }
    status = handleCommandStatus(*reply, path, bytes);
  }
  for (std::uint32_t i = 0; i < status; ++i) {
    auto const value = pollAndWaitForMsgRef(reference, replyTimeout);
    if (toNumber(value->type()) != valueMessage) {
      reportCommandError(*value);
    }
    if (value->length() < 6) {
      reportCorruptedData();
    }
    Cursor cursor = value->start();
    Cursor const end = value->end();
    auto const valueType = getValueType(cursor, end);
    auto const count = getCount(cursor, end);
    if (valueType != QXVT_INTEGER_DATA) {
      BOOST_THROW_EXCEPTION(Exception("Illegal data type of reply of the binary set command."));
    }
    if (count != 1) {
      BOOST_THROW_EXCEPTION(Exception("The binary set command should only return a single value."));
    }
    getPath(cursor, end);
    // The server confirms a binary set with the number of bytes it took: a 5-byte write must come
    // back as the integer 5.
    if (readValue<std::int64_t>(cursor, end) != static_cast<std::int64_t>(bytes.size())) {
      BOOST_THROW_EXCEPTION(ApiInternalException());
    }
  }
}

void BinmsgConnection::setStringData(NodePath const& path, std::string const& value, SetValueMode mode) {
  // Exactly the string's characters are sent: no terminator is added, and embedded zero bytes are
  // kept.
  setBinaryData(path, std::vector<std::uint8_t>(value.begin(), value.end()), mode);
}

void BinmsgConnection::setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                 std::size_t count, SetValueMode mode) {
  UseGuard guard(*this);
  writeVector(path, data, type, count, mode, nullptr);
}

// Writes a vector and reads a node in one go. The read request is sent behind the last block,
// which saves a round trip compared with waiting for the acknowledgements first.
double BinmsgConnection::setVectorThenGetDouble(NodePath const& path, void const* data,
                                                QXVectorElementType_enum type, std::size_t count,
                                                NodePath const& readPath) {
  UseGuard guard(*this);
  auto const readReference = writeVector(path, data, type, count, SetValueMode::sync, &readPath);
  if (readReference == 0) {
    // The write was cancelled before its last block: nothing was asked yet.
    return getDoubleData(readPath);
  }
  // The read's replies may have come in among the acknowledgements, which the
  // wait for them scanned past.
  rewindReplyScanTo(readReference);
  return doubleIntegerFromMessage(awaitValueMessage(readPath, readReference, 4), nullptr);
}

// Splits the vector into blocks under one reference and counts one acknowledgement per block.
// Returns the reference of the read sent behind the data, or 0 if none was sent.
std::uint16_t BinmsgConnection::writeVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                            std::size_t count, SetValueMode mode, NodePath const* readAfter) {
  checkConnected();
  auto const elementSize = getElementSize(type);
  if (elementSize == 0) {
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  auto const* bytes = static_cast<std::uint8_t const*>(data);
  // Zero-terminated text ends at its first zero byte, which is not sent itself. Without one, all
  // count bytes go out.
  if (type == QX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    auto const* nul = static_cast<std::uint8_t const*>(std::memchr(bytes, 0, count));
    if (nul != nullptr) {
      count = static_cast<std::size_t>(nul - bytes);
    }
  }
  // Elements per block, not bytes. With 8-byte elements it is 128, so 300 of them go out as blocks
  // of 128, 128 and 44 at offsets 0, 128 and 256.
  std::size_t const capacity = 1024 / elementSize;
  auto const cancel = cancelCallback_.lock();
  auto const progress = progressCallback_.lock();
  auto const fraction = [&](std::size_t remaining) {
    return count == 0 ? 1.0 : static_cast<double>(count - remaining) / static_cast<double>(count);
  };
  auto const reference = nextReference();
  // A refused write fails alone: the replies of blocks still in flight when it
  // ends are dropped as they come.
  RequestEnd ended(*this, reference);
  std::size_t remaining = count;
  std::size_t offset = 0;
  std::size_t blocks = 0;
  std::size_t acknowledged = 0;

  // Acknowledgements that arrived so far; a refusal ends the write at once.
  auto const collectAcknowledgements = [&](bool failAtOnce) -> std::optional<std::uint16_t> {
    replyScanIndex_.adjust(messages_);
    if (pollWatchdog_.expired()) {
      dropPendingData(true);
    }
    std::optional<std::uint16_t> refused;
    // Messages with another reference are stepped over and left unreleased for whoever waits for
    // them, which is why a later read has to rewind the index.
    while (replyScanIndex_ < messages_.size()) {
      auto& message = messages_[replyScanIndex_()];
      ++replyScanIndex_;
      if (!isReadyForUse(message) || message.reference() != reference) {
        continue;
      }
      message.markReleased();
      // A refusal counts as an answer too, so the total can be compared with the number of blocks
      // sent.
      ++acknowledged;
      timeTracker_->updateTime();
      if (toNumber(message.type()) != vectorBlockAck) {
        if (failAtOnce) {
          reportCommandError(message);
        }
        // Only the first refusal is kept; later ones in the same scan do not replace it.
        if (!refused) {
          refused = toNumber(message.type()) == errorReply ? getErrorCode(message)
                                                            : static_cast<std::uint16_t>(QX_ERROR_COMMAND);
        }
      }
    }
    return refused;
  };

  while (true) {
    // Cancelling is checked between blocks, so a block is never cut short. Blocks already written
    // still have their acknowledgements collected below.
    if (cancel && cancel->cancel()) {
      break;
    }
    // A full socket only delays the next block; the service step further down still runs, so
    // incoming acknowledgements keep being read meanwhile.
    if (socketWillBlock()) {
      steadySleep(milliseconds(1));
    } else {
      auto const n = std::min(remaining, capacity);
      appendStringToMessage(path);
      appendToMessage(static_cast<std::uint64_t>(count));
      appendToMessage(static_cast<std::uint64_t>(offset));
      appendToMessage(static_cast<std::uint32_t>(n));
      appendToMessage(static_cast<std::uint8_t>(type));
      appendBytesToMessage(bytes + offset * elementSize, n * elementSize);
      writeMessage(vectorBlockRequest, reference);
      if (progress) {
        // Reports the share written before this block. An empty vector needs its own case because
        // fraction gives 1.0 for it, which belongs to the end.
        progress->setProgress(count == 0 ? 0.0 : fraction(remaining));
      }
      offset += n;
      remaining -= n;
      ++blocks;
    }
    if (socketServiceTimer_.expiredAfterUpdate()) {
      socketServiceTimer_.restart();
      pollSocket();
      scanForOtherErrors(0);
      collectAcknowledgements(true);
    }
    // The test on blocks makes an empty vector send one block with zero elements, so the server
    // still learns of the write.
    if (remaining == 0 && blocks > 0) {
      break;
    }
  }
  if (progress) {
    progress->setProgress(fraction(remaining));
  }
  if (mode == SetValueMode::transactional && !isKx4Server_) {
    // The acknowledgements of a transactional write are not awaited, so its reference must stay
    // open after this function returns.
    ended.leaveOpen();
    return 0;
  }
  // A read that follows the vector goes out right behind its last block, in
  // the same send: the server answers it as soon as it has taken in the
  // vector, without waiting to be asked again.
  std::uint16_t readReference = 0;
  if (readAfter != nullptr && remaining == 0) {
    readReference = writeValueRequest(*readAfter);
  }
  // When the write fails, what the server still answers to the read is
  // dropped as it comes.
  RequestEnd readEnded(*this, readReference);
  flushSocket();
  timeTracker_->updateTime();
  // The tracker's time is refreshed just before, so the interval does not start from a stale
  // moment.
  auto timer = timeTracker_->startIntervalTimer(replyTimeout, 0);
  while (acknowledged < blocks) {
    pollSocket();
    auto const before = acknowledged;
    auto const refused = collectAcknowledgements(false);
    if (acknowledged != before) {
      // Each new acknowledgement restarts the interval, so the timeout limits silence from the
      // server and not the length of the whole write.
      timer.restart();
    }
    if (refused) {
      BOOST_THROW_EXCEPTION(ApiServerException(static_cast<QXResult_enum>(*refused)));
    }
    timeTracker_->updateTime();
    if (timer.expired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException(timeoutText(replyTimeout)));
    }
    if (cancel && cancel->cancel()) {
      // Cancelling gives up on the remaining acknowledgements, but a read already sent stays open
      // so the caller can fetch its answer.
      readEnded.leaveOpen();
      return readReference;
    }
    steadySleep(milliseconds(1));
  }
  readEnded.leaveOpen();
  return readReference;
}

// ---- transactions ----

void BinmsgConnection::beginTransaction() {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    return;
  }
  if (hasTransactionTimeout_) {
    writeMessage(beginTransactionWithTimeout, 0);
  } else {
    appendToMessage(std::uint8_t{0});
    writeMessage(transactionMarker, 0);
  }
  fetchData();
}

void BinmsgConnection::endTransaction() {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    syncKx4();
    return;
  }
  // Unlike the start, the end carries a real reference, because its reply is what tells the caller
  // that the transaction is done.
  auto const reference = nextReference();
  if (hasTransactionTimeout_) {
    appendToMessage(defaultTransactionTimeout);
    writeMessage(endTransactionWithTimeout, reference);
  } else {
    appendToMessage(std::uint8_t{1});
    writeMessage(transactionMarker, reference);
  }
  flushSocket();
  expectReply(reference, transactionDone, syncTimeout);
}

// ---- synchronisation ----

void BinmsgConnection::sync() {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    syncKx4();
  } else {
    syncImpl();
  }
}

void BinmsgConnection::syncImpl() {
  auto const reference = sendRequest(syncRequest);
  expectReply(reference, syncedReply, syncTimeout);
  // Runs only after the synced reply has come, so what is dropped had arrived by then.
  dropPendingData(false);
}

void BinmsgConnection::echoDevice(DeviceSerial const& device) {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    echoDeviceKx4(device);
  } else {
    syncImpl();
  }
}

void BinmsgConnection::syncKx4() {
  std::vector<std::string> devices;
  for (auto& name : listNodes(NodePaths(std::string()), 0)) {
    // Keeps the root nodes that stand for devices: "dev1234" passes, while a name with another
    // prefix is left out.
    if (name.size() >= 3 && name.compare(0, 3, "dev") == 0) {
      devices.push_back(name);
    }
  }
  echoDevicesKx4(devices);
}

void BinmsgConnection::echoDeviceKx4(DeviceSerial const& serial) { echoDevicesKx4({serial.toStringLowerCase()}); }

// Writes a random number to each device and waits until each reports it back. Callers already hold
// a UseGuard and setIntegerData takes another, so the guard has to allow nesting on one
// connection.
void BinmsgConnection::echoDevicesKx4(std::vector<std::string> const& devices) {
  static RandomGenerator generator;
  std::uniform_int_distribution<std::uint32_t> distribution(0, std::numeric_limits<std::uint32_t>::max());
  // One fresh number serves the whole round and tells its echoes from values left by earlier
  // rounds.
  auto const value = distribution(generator);
  for (auto const& device : devices) {
    // The subscription comes before the write; the other way round, the echo could change before
    // anyone listens and the wait would miss it.
    subscribe(NodePath("/" + device + "/status/echoread"));
    // Async is enough here, since the echoed value itself confirms the write.
    setIntegerData(NodePath("/" + device + "/status/echowrite"), value, SetValueMode::async);
  }
  waitResponseKx4(devices, value);
  for (auto const& device : devices) {
    doSubscribe(NodePath("/" + device + "/status/echoread"), false);
  }
  steadySleep(milliseconds(40));
}

// Returns once all the listed devices have echoed the value, or throws on timeout. An empty list
// returns at once.
void BinmsgConnection::waitResponseKx4(std::vector<std::string> const& devices, std::uint32_t value) {
  if (devices.empty()) {
    return;
  }
  std::vector<bool> answered(devices.size(), false);
  std::size_t open = devices.size();
  auto event = std::make_unique<QXEvent>();
  BlockingExecutionFlow const flow;
  timeTracker_->updateTime();
  // Never restarted in the loop, so the 15 seconds cover all devices together.
  auto timer = timeTracker_->startIntervalTimer(replyTimeout, 0);
  while (true) {
    if (pollWithYield(*event, milliseconds(2), flow) && event->valueType == QXVT_INTEGER_DATA &&
        event->count > 0) {
      auto const* values = reinterpret_cast<std::int64_t const*>(event->data);
      // An event can hold several values and any of them may be the echo. The search is capped at
      // the number of 8-byte integers the event's buffer can hold.
      auto const* match = std::find(values, values + std::min<std::size_t>(event->count, QX_EVENT_DATA_SIZE / 8),
                                    static_cast<std::int64_t>(value));
      if (match != values + std::min<std::size_t>(event->count, QX_EVENT_DATA_SIZE / 8)) {
        // The path may fill its array without a terminator, so its length is bounded by the array
        // size.
        auto const path = lowerCase(std::string(event->path, strnlen(event->path, sizeof(event->path))));
        for (std::size_t i = 0; i < devices.size(); ++i) {
          // The flag keeps a repeated echo from counting twice: with two devices, a second event
          // from the first one leaves open at 1.
          if (!answered[i] && path == "/" + devices[i] + "/status/echoread") {
            answered[i] = true;
            --open;
            break;
          }
        }
      }
    }
    if (open == 0) {
      return;
    }
    if (timer.expired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException(timeoutText(replyTimeout)));
    }
  }
}

}  // namespace tolva
