/*
 * Carries out the listing, device, get and subscribe operations as requests and replies over one
 * shared message queue. An operation appends its fields to the socket's session buffer, sends them
 * under a fresh reference, and then waits in pollAndWaitForMsgRef, which reads the socket and
 * picks out the replies with that reference. Reference 0 marks messages that belong to no wait;
 * value messages among them are left for poll. Errors, replies and polled data are scanned with
 * separate indexes over the same queue, so what one scan releases is gone for the others. A wait
 * can therefore also throw the error of an earlier request that was sent without waiting.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <set>

#include <boost/algorithm/string/join.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/threading/call_interruption.h"
#include "base/utils/path_utils.h"
#include "base/utils/steady_sleep.h"
#include "binmsg/api_deserializer.h"
#include "binmsg/binmsg_connection.h"
#include "binmsg/binmsg_lazy_node_event.h"

namespace tolva {

namespace {

using std::chrono::milliseconds;

// Limits one wait, not one operation: a plain get waits twice and receiveNodeData once per
// message, so a call can last longer than 15 s in total.
constexpr milliseconds replyTimeout{15000};
constexpr milliseconds deviceTimeout{20000};

// These numbers go over the wire as they are, so renumbering one breaks the exchange with the
// server. An errorReply can arrive in place of the reply a request expects.
enum : std::uint16_t {
  listNodesRequest = 2,
  nodeListReply = 3,
  getValueRequest = 4,
  getAsPollDataRequest = 5,
  getStatusReply = 6,
  subscribeRequest = 11,
  subscribedReply = 12,
  unsubscribeRequest = 13,
  unsubscribedReply = 14,
  valueMessage = 15,
  errorReply = 16,
  updateDevicesRequest = 17,
  devicesUpdatedReply = 18,
  connectDeviceRequest = 22,
  deviceConnectedReply = 23,
  disconnectDeviceRequest = 24,
  deviceDisconnectedReply = 25,
  asyncSubscribeRequest = 28,
  asyncUnsubscribeRequest = 29,
  asyncGetAsPollDataRequest = 30,
  listNodesJsonRequest = 35,
  nodePropsJsonReply = 36,
  getNodesRequest = 37,
  numNodesReply = 38,
  endOfNodesReply = 39,
  cancelRequest = 40,
};

[[noreturn]] void reportUnexpectedReply() { BOOST_THROW_EXCEPTION(ApiCommandException()); }

// Never returns. An error reply becomes an ApiServerException with the server's code, and its text
// if there is one; a message of another type becomes an ApiCommandException.
[[noreturn]] void reportCommandError(SessionRawSequence const& message) {
  if (toNumber(message.type()) != errorReply) {
    reportUnexpectedReply();
  }
  auto const error = getErrorInformation(message);
  auto const code = static_cast<QXResult_enum>(error.code);
  if (error.text) {
    BOOST_THROW_EXCEPTION(ApiServerException(code, *error.text));
  }
  BOOST_THROW_EXCEPTION(ApiServerException(code));
}

// The same leading 32-bit number is a status in a get reply, where 0 means not found, and the
// announced count in a numNodesReply.
std::uint32_t readStatus(SessionRawSequence const& reply) {
  Cursor cursor = reply.start();
  return getCount(cursor, reply.end());
}

// Value type, count and the position after the path of a value message.
struct ValueHeader {
  std::uint16_t valueType;
  std::uint32_t count;
  // Points into the message's own bytes, so the message must be held for as long as this is read.
  Cursor values;
};

// The getters share one cursor and each moves it on, so their order is the layout of the message:
// type, count, path, values.
ValueHeader readValueHeader(SessionRawSequence const& message) {
  Cursor cursor = message.start();
  Cursor const end = message.end();
  ValueHeader header{};
  header.valueType = getValueType(cursor, end);
  header.count = getCount(cursor, end);
  // Called only to move the cursor past the path; the text itself is not used.
  getPath(cursor, end);
  header.values = cursor;
  return header;
}

template <class T>
T readValue(Cursor& cursor, Cursor end) {
  // The order test comes first because a negative distance, cast to an unsigned size, would look
  // like plenty of room. With 5 bytes left, reading an 8-byte value ends here.
  if (cursor > end || static_cast<std::size_t>(end - cursor) < sizeof(T)) {
    reportCorruptedData();
  }
  T value;
  // Copied rather than read through a cast pointer: after a path of arbitrary length the value may
  // lie at an unaligned address.
  std::memcpy(&value, cursor, sizeof(T));
  cursor += sizeof(T);
  return value;
}

// Truncated toward zero; NaN gives 0 and values beyond the range its limits.
std::int64_t saturatingTruncate(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // 2^63 is exact as a double but one more than the largest int64, hence >=. The lower test is a
  // strict < because -2^63 itself still fits. Casting a value outside these limits would be
  // undefined.
  if (value >= limit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < -limit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

// Converts char by char under the global locale in force at the time of the call.
std::string lowerCase(std::string text) {
  std::locale const locale;
  for (auto& c : text) {
    c = std::tolower(c, locale);
  }
  return text;
}

}  // namespace

// ---- payload ----

void BinmsgConnection::appendBytesToMessage(void const* data, std::size_t size) {
  // Fields are packed in call order, without padding and in the host's byte order, so callers must
  // append them exactly in the order the request lays down.
  auto& buffer = socket().sessionBuffer();
  auto const* bytes = static_cast<std::uint8_t const*>(data);
  buffer.insert(buffer.end(), bytes, bytes + size);
}

// Written as a 16-bit length followed by the bytes, with no terminator: "/a" takes four bytes, the
// length 2 and then the two characters.
void BinmsgConnection::appendStringToMessage(std::string const& text) {
  // 65535 bytes is the longest text the length field can hold; 65536 would be cast to 0.
  if (text.size() > 0xFFFF) {
    // Fields appended before this one would otherwise stay in the buffer and lead the payload of
    // the next request.
    socket().sessionBuffer().clear();
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  appendToMessage(static_cast<std::uint16_t>(text.size()));
  appendBytesToMessage(text.data(), text.size());
}

// The payload must be complete before this call. The returned reference is what the caller passes
// to expectReply or pollAndWaitForMsgRef.
std::uint16_t BinmsgConnection::sendRequest(std::uint16_t type) {
  // Also clears the ended mark that an earlier request may have left on this reference; with the
  // mark set, other waits would drop the new request's replies as late.
  auto const reference = nextReference();
  writeMessage(type, reference);
  flushSocket();
  return reference;
}

// ---- replies ----

BinmsgConnection::Message BinmsgConnection::pollAndWaitForMsgRef(std::uint16_t reference, milliseconds timeout) {
  // However the wait ends, the call that waits has what it gets. A further
  // wait of the same call for the same reference still finds its replies (a
  // scan skips the awaited one).
  RequestEnd const ended(*this, reference);
  // Started only after the first scan and socket read, so a reply that is already queued is found
  // whatever the time-out.
  std::optional<IntervalTimer> timer;
  TimeTracker::TimePoint deadline{};
  while (true) {
    // Comes before the search for the reply: the error of an open earlier request ends this wait
    // by exception, even when the awaited reply is already in the queue.
    scanForOtherErrors(reference);
    replyScanIndex_.adjust(messages_);
    // Synchronous calls also read streamed data off the socket. When no poll has collected it for
    // too long, it is released here so that the queue does not grow without bound.
    if (pollWatchdog_.expired()) {
      dropPendingData(true);
    }
    while (replyScanIndex_ < messages_.size()) {
      auto& message = messages_[replyScanIndex_()];
      // Moved on before the test, so a second wait for the same reference starts behind the
      // message returned here. That is how a get receives first its status and then its value.
      ++replyScanIndex_;
      if (isReadyForUse(message) && message.reference() == reference) {
        return Message(message);
      }
    }
    // Compared by serial and not by queue size, since a size can stay the same when one message
    // leaves and another arrives.
    std::optional<std::uint64_t> const lastSerial =
        messages_.empty() ? std::nullopt : std::optional(messages_.back().serial());
    pollSocket();
    timeTracker_->updateTime();
    if (!timer) {
      timer = timeTracker_->startIntervalTimer(timeout, 0);
      deadline = timeTracker_->lastUpdateTime() + timeout;
    } else if (timer->expired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException(timeoutText(timeout)));
    }
    // The caller may end the wait as the time-out ends it: the replies that come later are dropped.
    threading::interruptionPoint();
    // A new message is scanned at once; only an unchanged queue leads to a wait. That wait is
    // short, so the loop keeps coming round to the time-out and the interruption point.
    bool const added = !messages_.empty() && (!lastSerial || messages_.back().serial() != *lastSerial);
    if (!added) {
      waitOnSocket(deadline - timeTracker_->lastUpdateTime());
    }
  }
}

// Throws unless the next reply for the reference has the wanted type, so callers can read the
// payload without testing the type again.
BinmsgConnection::Message BinmsgConnection::expectReply(std::uint16_t reference, std::uint16_t type,
                                                        milliseconds timeout) {
  auto reply = pollAndWaitForMsgRef(reference, timeout);
  if (toNumber(reply->type()) != type) {
    reportCommandError(*reply);
  }
  return reply;
}

// Goes through the messages added since the last scan, leaving alone streamed ones (reference 0)
// and those of the awaited reference. Late replies of ended requests are released quietly; an
// error of a request still open is thrown.
void BinmsgConnection::scanForOtherErrors(std::uint16_t reference) {
  errorScanIndex_.adjust(messages_);
  SessionRawSequence* first = nullptr;
  std::size_t late = 0;
  std::uint16_t lateReference = 0;
  while (errorScanIndex_ < messages_.size()) {
    auto& message = messages_[errorScanIndex_()];
    ++errorScanIndex_;
    if (!isReadyForUse(message) || message.reference() == 0 || message.reference() == reference) {
      continue;
    }
    if (endedReferences_[message.reference()]) {
      // A reply (an error too) of a request whose call is over, such as the
      // refusals of a vector's blocks still in flight when its write failed.
      message.markReleased();
      ++late;
      lateReference = message.reference();
      continue;
    }
    if (toNumber(message.type()) == errorReply) {
      message.markReleased();
      // When several open requests have failed, all their errors are released but only the first
      // is thrown. The pointer leads into the queue, so no message may be removed before the
      // report below has read it.
      if (first == nullptr) {
        first = &message;
      }
    }
  }
  if (late > 0) {
    TOLVA_LOG(debug) << "Dropped " << late << " late replies of ended requests (the last with reference "
                     << lateReference << ").";
  }
  if (first == nullptr) return;
  // The error of a set sent without waiting reaches a later call: it names
  // the set it belongs to.
  auto const named = std::find_if(openSets_.begin(), openSets_.end(),
                                  [&](auto const& set) { return set.first == first->reference(); });
  if (named != openSets_.end() && toNumber(first->type()) == errorReply) {
    auto const error = getErrorInformation(*first);
    // With the server text "Out of range" and a set named "the asynchronous set of '/p' to nan",
    // this gives "Out of range (refused: the asynchronous set of '/p' to nan)".
    std::string text = (error.text ? *error.text + " " : std::string()) + "(refused: " + named->second + ")";
    // Erased only after the text has copied the name, as this ends the iterator. A later error
    // under the same reference no longer finds the name.
    openSets_.erase(named);
    BOOST_THROW_EXCEPTION(ApiServerException(static_cast<QXResult_enum>(error.code), text));
  }
  // Reached for an open request without a name, for example a set whose entry has already left the
  // limited list.
  reportCommandError(*first);
}

void BinmsgConnection::dropPendingData(bool log) {
  pollIndex_.adjust(messages_);
  replyScanIndex_.adjust(messages_);
  bool dropped = false;
  bool droppedStreamed = false;
  std::set<std::string> paths;
  // Stops at the reply index: what lies behind it has not been searched yet and may hold the reply
  // the current wait is looking for.
  while (pollIndex_ < replyScanIndex_()) {
    auto& message = messages_[pollIndex_()];
    ++pollIndex_;
    if (!isReadyForUse(message)) {
      continue;
    }
    message.markReleased();
    dropped = true;
    // Only streamed messages count for the warning. Unclaimed replies in the range are released
    // without one.
    if (message.reference() == 0) {
      droppedStreamed = true;
      if (toNumber(message.type()) == valueMessage) {
        try {
          Cursor cursor = message.start();
          getValueType(cursor, message.end());
          getCount(cursor, message.end());
          paths.insert(getPath(cursor, message.end()));
        } catch (Exception const&) {
          // A value too short to name its path is dropped all the same.
        }
      }
    }
  }
  // If there was nothing to drop, the watchdog stays expired and the wait loop tries again on its
  // next pass.
  if (dropped) {
    pollWatchdog_.restart();
  }
  if (log && droppedStreamed) {
    TOLVA_LOG(warning) << "No poll within " << 10 << " sec. Dropped pending data to avoid memory overflow.";
    TOLVA_LOG(debug) << "Dropped pending data for paths: "
                     << boost::algorithm::join(std::vector<std::string>(paths.begin(), paths.end()), ", ");
  }
}

// Turns a status into the matching exception, or returns it when the command succeeded. Status 0
// means an unknown path on every server.
std::uint32_t BinmsgConnection::handleCommandStatus(SessionRawSequence const& reply, std::string const& path,
                                                    std::vector<std::uint8_t> const& bytes) const {
  auto const status = readStatus(reply);
  if (status == 0) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  // The meanings below hold only for other servers. A status of 3 from a Kx4 server is returned as
  // it is, while elsewhere it is thrown as an invalid keyword with the given bytes as its text.
  if (isKx4Server_) {
    return status;
  }
  switch (status) {
    case 1:
      return status;
    case 3:
      BOOST_THROW_EXCEPTION(ApiInvalidKeywordException(std::string(bytes.begin(), bytes.end())));
    case 4:
      BOOST_THROW_EXCEPTION(ApiTypeMismatchException(path));
    default:
      BOOST_THROW_EXCEPTION(ApiInternalException());
  }
}

// ---- listing ----

void BinmsgConnection::checkListNodes(NodePaths const& paths) const {
  if (isCommaSeparatedPathExpression(paths.string())) {
    BOOST_THROW_EXCEPTION(
        QXAPIException("Multiple path expressions are not allowed in listNodes().", QX_ERROR_NOT_SUPPORTED));
  }
}

std::vector<std::string> BinmsgConnection::listNodes(NodePaths const& paths, std::uint32_t flags) {
  UseGuard guard(*this);
  checkListNodes(paths);
  return listNodesConcatenated(paths, flags);
}

std::vector<std::string> BinmsgConnection::listNodesConcatenated(NodePaths const& paths, std::uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  auto const reference = sendRequest(listNodesRequest);
  auto const reply = expectReply(reference, nodeListReply, replyTimeout);
  std::string text;
  if (reply->length() > 0) {
    // The last byte, the terminator, is left out. The length test above keeps length - 1 from
    // wrapping round on an empty reply.
    text.assign(reinterpret_cast<char const*>(reply->start()), reply->length() - 1);
  }
  return splitPaths(lowerCase(std::move(text)));
}

// Comma-separated path expressions are passed on to the server here; only listNodes refuses them.
JsonString BinmsgConnection::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  UseGuard guard(*this);
  checkConnected();
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  auto const reference = sendRequest(listNodesJsonRequest);
  auto const reply = expectReply(reference, nodePropsJsonReply, replyTimeout);
  if (reply->length() == 0) {
    return JsonString();
  }
  auto const* text = reinterpret_cast<char const*>(reply->start());
  // The text ends at the first zero byte, or at the end of the payload if there is none, so the
  // search never runs past the message.
  auto const* nul = static_cast<char const*>(std::memchr(text, 0, reply->length()));
  return JsonString(std::string(text, nul != nullptr ? nul : text + reply->length()).c_str());
}

// ---- devices ----

void BinmsgConnection::updateDevices() {
  UseGuard guard(*this);
  checkConnected();
  auto const reference = sendRequest(updateDevicesRequest);
  expectReply(reference, devicesUpdatedReply, replyTimeout);
}

void BinmsgConnection::connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                     std::string const& parameters) {
  UseGuard guard(*this);
  checkConnected();
  // Three strings in a row form the payload. Nothing but their order tells serial, interface and
  // parameters apart.
  appendStringToMessage(device.toString());
  appendStringToMessage(interface.get());
  appendStringToMessage(parameters);
  auto const reference = sendRequest(connectDeviceRequest);
  expectReply(reference, deviceConnectedReply, deviceTimeout);
}

void BinmsgConnection::disconnectDevice(DeviceSerial const& device) {
  UseGuard guard(*this);
  checkConnected();
  appendStringToMessage(device.toString());
  auto const reference = sendRequest(disconnectDeviceRequest);
  expectReply(reference, deviceDisconnectedReply, deviceTimeout);
}

// ---- getting values ----

std::uint16_t BinmsgConnection::writeValueRequest(NodePath const& path) {
  appendStringToMessage(path);
  // Taken only once the path has been accepted: a path that is too long throws above without using
  // up a reference.
  auto const reference = nextReference();
  writeMessage(getValueRequest, reference);
  return reference;
}

// With the index at 7 and the reply at position 3, the index goes back to 3 and the next wait
// finds the reply first. This also pulls back the end of the range dropPendingData may release. If
// no reply is found, the index stays where it is.
void BinmsgConnection::rewindReplyScanTo(std::uint16_t reference) {
  replyScanIndex_.adjust(messages_);
  for (std::size_t i = 0; i < replyScanIndex_(); ++i) {
    if (isReadyForUse(messages_[i]) && messages_[i].reference() == reference) {
      while (i < replyScanIndex_()) --replyScanIndex_;
      return;
    }
  }
}

BinmsgConnection::Message BinmsgConnection::getValueMessage(NodePath const& path, std::size_t minimumStatus) {
  checkConnected();
  auto const reference = writeValueRequest(path);
  flushSocket();
  return awaitValueMessage(path, reference, minimumStatus);
}

BinmsgConnection::Message BinmsgConnection::awaitValueMessage(NodePath const& path, std::uint16_t reference,
                                                              std::size_t minimumStatus) {
  {
    // A get is answered by two messages under one reference, the status and then the value. The
    // status is held only within this block.
    auto const status = expectReply(reference, getStatusReply, replyTimeout);
    // Checked before readStatus, which needs the four bytes of the status; callers here pass 4.
    if (status->length() < minimumStatus) {
      reportCorruptedData();
    }
    if (readStatus(*status) == 0) {
      BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
    }
  }
  // The first wait has already marked the reference as ended. A wait for another reference placed
  // between the two could therefore drop the value as a late reply.
  return expectReply(reference, valueMessage, replyTimeout);
}

double BinmsgConnection::getDoubleIntegerData(NodePath const& path, std::int64_t* integerOut) {
  UseGuard guard(*this);
  return doubleIntegerFromMessage(getValueMessage(path, 4), integerOut);
}

double BinmsgConnection::doubleIntegerFromMessage(Message const& message, std::int64_t* integerOut) {
  // Six bytes are the 16-bit value type and the 32-bit count, the least a value message needs
  // before its path.
  if (message->length() < 6) {
    reportCorruptedData();
  }
  auto const header = readValueHeader(*message);
  auto const type = header.valueType;
  if (type != QXVT_DOUBLE_DATA && type != QXVT_INTEGER_DATA && type != QXVT_DOUBLE_DATA_TS &&
      type != QXVT_INTEGER_DATA_TS) {
    BOOST_THROW_EXCEPTION(Exception("Illegal data type during processing of get command data."));
  }
  if (header.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A get command should only return a single value."));
  }
  Cursor cursor = header.values;
  if (type == QXVT_DOUBLE_DATA_TS || type == QXVT_INTEGER_DATA_TS) {
    // The _TS types carry eight more bytes in front of the value; they are read only to step over
    // them.
    readValue<std::uint64_t>(cursor, message->end());
  }
  if (type == QXVT_DOUBLE_DATA || type == QXVT_DOUBLE_DATA_TS) {
    auto const value = readValue<double>(cursor, message->end());
    if (integerOut != nullptr) {
      *integerOut = saturatingTruncate(value);
    }
    return value;
  }
  auto const value = readValue<std::int64_t>(cursor, message->end());
  if (integerOut != nullptr) {
    *integerOut = value;
  }
  return static_cast<double>(value);
}

double BinmsgConnection::getDoubleData(NodePath const& path) { return getDoubleIntegerData(path, nullptr); }

// Takes the integer from the out parameter, not from the returned double, which is exact only up
// to 2^53: 9007199254740993 would come back as 9007199254740992.
std::int64_t BinmsgConnection::getIntegerData(NodePath const& path) {
  std::int64_t value = 0;
  getDoubleIntegerData(path, &value);
  return value;
}

std::complex<double> BinmsgConnection::getComplexData(NodePath const& path) {
  UseGuard guard(*this);
  auto const message = getValueMessage(path, 4);
  if (message->length() < 6) {
    reportCorruptedData();
  }
  auto const header = readValueHeader(*message);
  if (header.valueType != QXVT_COMPLEX_DATA) {
    BOOST_THROW_EXCEPTION(Exception(
        "Illegal data type during processing of complex get command data. Complex data is only supported for "
        "complex node types."));
  }
  if (header.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A get command should only return a single value."));
  }
  Cursor cursor = header.values;
  // Complex values have these eight leading bytes in every case, so 24 bytes must follow the path:
  // eight skipped, then the real and the imaginary part.
  readValue<std::uint64_t>(cursor, message->end());
  auto const real = readValue<double>(cursor, message->end());
  auto const imag = readValue<double>(cursor, message->end());
  return {real, imag};
}

std::vector<std::uint8_t> BinmsgConnection::getBinaryData(NodePath const& path) {
  UseGuard guard(*this);
  auto const message = getValueMessage(path, 4);
  if (message->length() < 6) {
    reportCorruptedData();
  }
  auto const header = readValueHeader(*message);
  if (header.valueType != QXVT_BYTE_ARRAY && header.valueType != QXVT_BYTE_ARRAY_TS) {
    BOOST_THROW_EXCEPTION(Exception("Illegal data type of reply of binary get command."));
  }
  if (header.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("The binary get command should only return a single value."));
  }
  Cursor cursor = header.values;
  if (header.valueType == QXVT_BYTE_ARRAY_TS) {
    readValue<std::uint64_t>(cursor, message->end());
  }
  auto const length = readValue<std::uint32_t>(cursor, message->end());
  // Compares the bytes that remain with the stated length before any pointer is formed from it: a
  // length of 100 with 60 bytes left is corrupted data. The cursor cannot be past the end here,
  // since readValue has just checked it.
  if (static_cast<std::size_t>(message->end() - cursor) < length) {
    reportCorruptedData();
  }
  return std::vector<std::uint8_t>(cursor, cursor + length);
}

// The buffer must have room for size bytes. A value of another type, or a count other than 1, is
// reported as path not found.
void BinmsgConnection::getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) {
  UseGuard guard(*this);
  auto const message = getValueMessage(path, 4);
  if (message->length() < 6) {
    reportCorruptedData();
  }
  auto const header = readValueHeader(*message);
  if (header.valueType != valueType || header.count != 1) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  if (static_cast<std::size_t>(message->end() - header.values) < size) {
    reportCorruptedData();
  }
  // Copies from directly behind the path, so any bytes that precede the value proper, as in the
  // _TS types, land in the buffer too. Payload beyond size is ignored.
  std::memcpy(buffer, header.values, size);
}

// ---- many nodes ----

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodes(NodePaths const& paths, std::uint32_t flags) {
  UseGuard guard(*this);
  // The three steps must follow each other directly: the request, the announced count, then the
  // node messages, all under one reference.
  auto const reference = requestNodes(paths, flags);
  auto const announced = receiveNumNodes(reference);
  return receiveNodeData(reference, announced);
}

std::uint16_t BinmsgConnection::requestNodes(NodePaths const& paths, std::uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  return sendRequest(getNodesRequest);
}

std::uint32_t BinmsgConnection::receiveNumNodes(std::uint16_t reference) {
  try {
    auto const reply = expectReply(reference, numNodesReply, replyTimeout);
    return readStatus(*reply);
  } catch (ApiTimeoutException const&) {
    // Tell the server to stop: a cancel names the request by its reference.
    appendToMessage(std::uint32_t{1});
    appendToMessage(reference);
    // The cancel has a reference of its own that nobody waits for, so an error sent in answer to
    // it is thrown by a later wait. Values still arriving for the timed-out request are dropped,
    // as its reference has ended.
    writeMessage(cancelRequest, nextReference());
    flushSocket();
    throw;
  }
}

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::receiveNodeData(std::uint16_t reference,
                                                                              std::uint32_t announced) {
  std::vector<std::unique_ptr<LazyNodeEvent>> result;
  // The count is the server's word only: room for a modest number is made at
  // once, the rest as values really arrive.
  result.reserve(std::min<std::uint32_t>(announced, 4096));
  // An error for one node does not stop the loop; the rest is still received up to the end
  // message. If the second of three nodes fails, two values are collected, the error is logged and
  // the call throws at the end, giving up both values.
  bool failed = false;
  while (true) {
    auto message = pollAndWaitForMsgRef(reference, replyTimeout);
    switch (toNumber(message->type())) {
      case valueMessage:
        // The event takes over the message, which stays in the queue until it is decoded or
        // discarded. It keeps only a weak pointer to the session token, so it does not prolong the
        // session.
        result.push_back(std::make_unique<BinmsgLazyNodeEvent>(std::move(message), sessionToken_));
        break;
      case errorReply: {
        Cursor cursor = message->start();
        auto const code = getErrorCode(cursor, message->end());
        auto const path = lowerCase(getPath(cursor, message->end()));
        TOLVA_LOG(error) << "Getting node '" << path << "' failed with error " << code << ".";
        failed = true;
        break;
      }
      // Only this message ends a successful read; the number of values received is not compared
      // with the announced count.
      case endOfNodesReply:
        if (failed) {
          BOOST_THROW_EXCEPTION(Exception(
              "Getting one or more nodes from the data server failed. Refer to the log file for details."));
        }
        return result;
      default:
        BOOST_THROW_EXCEPTION(Exception("Unexpected message from the data server while getting node data."));
    }
  }
}

// ---- subscriptions ----

void BinmsgConnection::resetPollTimerOnFirstSubscribe() {
  // Time that passed before the first subscription must not count against the poll watchdog, or
  // the next wait could drop fresh data at once. The tracker's time is updated first so that the
  // restart counts from now.
  if (firstSubscription_) {
    firstSubscription_ = false;
    timeTracker_->updateTime();
    pollWatchdog_.restart();
  }
}

void BinmsgConnection::doSubscribe(NodePath const& path, bool subscribe) {
  checkConnected();
  appendStringToMessage(path);
  auto const reference = sendRequest(subscribe ? subscribeRequest : unsubscribeRequest);
  expectReply(reference, subscribe ? subscribedReply : unsubscribedReply, replyTimeout);
  // Reached only after the server has confirmed, so a refused subscription leaves the
  // first-subscription flag as it was.
  if (subscribe) {
    resetPollTimerOnFirstSubscribe();
  }
}

void BinmsgConnection::subscribe(NodePath const& path) {
  UseGuard guard(*this);
  doSubscribe(path, true);
}

std::vector<std::string> BinmsgConnection::unsubscribe(NodePath const& path) {
  UseGuard guard(*this);
  constexpr std::uint32_t subscribedLeaves = 0x27;
  // Listed while the subscription still stands, since afterwards these leaves would no longer
  // count as subscribed. A comma-separated path is refused by this call, before anything is
  // unsubscribed.
  auto leaves = listNodes(NodePaths(path), subscribedLeaves);
  doSubscribe(path, false);
  return leaves;
}

// Returns true when the request went out without waiting, and false when it was carried out
// synchronously; in that case the tag is not used.
bool BinmsgConnection::asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    doSubscribe(path, subscribe);
    return false;
  }
  appendStringToMessage(path);
  appendToMessage(tag);
  // Sent under reference 0, so no wait in this class claims an answer to it; the tag travels in
  // the payload instead.
  writeMessage(subscribe ? asyncSubscribeRequest : asyncUnsubscribeRequest, 0);
  flushSocket();
  if (subscribe) {
    resetPollTimerOnFirstSubscribe();
  }
  return true;
}

void BinmsgConnection::getValueAsPollData(NodePath const& path) {
  UseGuard guard(*this);
  checkConnected();
  appendStringToMessage(path);
  auto const reference = sendRequest(getAsPollDataRequest);
  timeTracker_->updateTime();
  // Restarted before the wait below, because that wait drops pending data once the watchdog has
  // expired and could discard the very value requested here.
  pollWatchdog_.restart();
  // Only the status is awaited. The value itself is left in the queue for poll to deliver.
  auto const status = expectReply(reference, getStatusReply, replyTimeout);
  if (status->length() < 4) {
    reportCorruptedData();
  }
  if (readStatus(*status) == 0) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
}

bool BinmsgConnection::asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) {
  UseGuard guard(*this);
  checkConnected();
  if (isKx4Server_) {
    // Takes the guard a second time, which passes on the same thread. The call returns only after
    // the status is in, hence false.
    getValueAsPollData(path);
    return false;
  }
  appendStringToMessage(path);
  appendToMessage(tag);
  writeMessage(asyncGetAsPollDataRequest, 0);
  flushSocket();
  return true;
}

}  // namespace tolva
