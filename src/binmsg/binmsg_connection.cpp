/*
 * Opens, guards and closes a client's binary connection to a data server. connect resolves and
 * opens a socket, accept takes over an open one, and both end in doConnect, which agrees on a
 * protocol line, waits for the binary hello and derives the server's abilities from its version.
 * Transfers run through guardTransport, which closes the session on failure. UseGuard admits one
 * thread at a time; wakePoll stands apart and shares just an atomic flag and a mutex-protected
 * handle with the rest.
 */
#include "binmsg/binmsg_connection.h"

#include <algorithm>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"
#include "base/utils/steady_sleep.h"
#include "base/utils/version/meridan_version.h"
#include "binmsg/api_deserializer.h"
#include "binmsg/io_session_raw.h"

namespace tolva {

namespace {

// Plain revision numbers decode to 0.0.N and so sort below calendar versions: 0.0.63300 is older
// than 22.2.0.
CalVer const minKx4ServerVersionWithSync(0, 0, 34346);
CalVer const minServerVersionWithGetAsEvent(0, 0, 27000);
CalVer const minServerVersionWithTrustedSyncSetReplies(22, 2, 0);
CalVer const minServerVersionWithTransactionSupport(0, 0, 63300);
CalVer const minServerVersionWithTransactionTimeout(22, 4, 0);

std::string endpointText(boost::asio::ip::tcp::endpoint const& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::string const& protoSwitchBinRev() {
  // For release 26.12.0 the line is "proto bin r436994048" and a line feed.
  static std::string const& line =
      neverDestroyed<std::string>("proto bin r" + std::to_string(asBinary(getMeridanVersion())) + "\n");
  return line;
}

std::string const& protoSwitchBinV4Rev() {
  static std::string const& line =
      neverDestroyed<std::string>("proto bin v4 r" + std::to_string(asBinary(getMeridanVersion())) + "\n");
  return line;
}

Regex const& helloStrKx4RegEx() {
  // The third group is the revision, the only one that readServerHelloMsg uses.
  static Regex const& pattern = neverDestroyed<Regex>("qxServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
  return pattern;
}

Regex const& helloStrRegEx() {
  static Regex const& pattern = neverDestroyed<Regex>("qxDataServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
  return pattern;
}

CalVer tryParseRevision(std::string const& text) {
  try {
    return fromDecimal(text);
  } catch (...) {
    // An unreadable revision becomes 0.0.0, which lies below either minimum, so determineProtocol
    // turns the server away.
    return CalVer();
  }
}

void verifySupportedApiLevel(QXAPIVersion_enum level) {
  auto const number = static_cast<int>(level);
  // 0x73 has bits 0, 1, 4, 5 and 6 set, so levels 2 and 3 are refused. The range test comes first
  // because shifting by a negative or too large number is undefined.
  if (number < 0 || number > 6 || ((0x73 >> number) & 1) == 0) {
    BOOST_THROW_EXCEPTION(ApiLevelException());
  }
}

}  // namespace

BinmsgConnection::BinmsgConnection() : BinmsgConnection(Options{}) {}

BinmsgConnection::BinmsgConnection(Options options)
    : options_(std::move(options)),
      timeTracker_(options_.clock ? TimeTracker::makeShared(options_.clock) : TimeTracker::makeShared()),
      pollWatchdog_(timeTracker_->startIntervalTimer(std::chrono::seconds(10), 0)),
      socketServiceTimer_(timeTracker_->startIntervalTimer(std::chrono::milliseconds(500), 50)) {
  options_.session.limits.clock = timeTracker_;
  // Room for the records of a burst: a steady poll then allocates nothing
  // for them (the receive buffers and the room for joined blocks are made
  // with the session).
  reserveRecords(messages_, 256);
}

BinmsgConnection::~BinmsgConnection() {
  scopeTrackers_.clear();
  socket_.reset();
  sessionToken_.reset();
}

std::unique_ptr<ClientConnection> BinmsgConnection::doClone() const {
  Options options;
  options.clock = options_.clock;
  options.session = options_.session;
  // The constructor puts its own tracker here, so the clone gets a new one and does not share this
  // connection's. The clone starts without a socket.
  options.session.limits.clock.reset();
  return std::make_unique<BinmsgConnection>(std::move(options));
}

// ---- transport ----

BinmsgConnection::UseGuard::UseGuard(BinmsgConnection& connection) : connection_(connection) {
  auto const self = std::this_thread::get_id();
  // A nested guard on the same thread passes without becoming the outermost, so its end does not
  // free the connection early. Relaxed order is enough, as no other thread stores this thread's
  // id.
  if (connection.user_.load(std::memory_order_relaxed) == self) return;
  std::thread::id idle{};
  // Succeeds only from the empty id. Acquire pairs with the release in the destructor, so this
  // thread sees what the previous user wrote.
  if (!connection.user_.compare_exchange_strong(idle, self, std::memory_order_acquire)) {
    BOOST_THROW_EXCEPTION(
        Exception("The connection is in use by another thread. A connection serves one thread at a time."));
  }
  outermost_ = true;
}

BinmsgConnection::UseGuard::~UseGuard() {
  if (outermost_) connection_.user_.store(std::thread::id{}, std::memory_order_release);
}

void BinmsgConnection::checkConnected() const {
  if (!socket_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
}

ClientSocket& BinmsgConnection::socket() {
  checkConnected();
  return *socket_;
}

template <class F>
decltype(auto) BinmsgConnection::guardTransport(F&& f) {
  // A failed transfer or an undecodable stream leaves nothing to talk to:
  // the session is closed, so later calls say so instead of reusing it.
  try {
    return f();
  } catch (Exception const&) {
    doDisconnect();
    throw;
  }
}

void BinmsgConnection::pollSocket() {
  // Fetched outside the guard: a missing connection then throws ApiConnectionException without
  // running doDisconnect.
  auto& s = socket();
  guardTransport([&] { s.poll(messages_); });
}

void BinmsgConnection::writeMessage(std::uint16_t type, std::uint16_t reference) {
  auto& s = socket();
  guardTransport([&] { s.write(messageType(type), reference); });
}

void BinmsgConnection::flushSocket() {
  auto& s = socket();
  guardTransport([&] { s.flush(); });
}

void BinmsgConnection::waitOnSocket(std::chrono::nanoseconds limit) {
  // Short enough that cancel checks, watchdogs and scope time-outs of the
  // caller's loop stay on time.
  constexpr std::chrono::nanoseconds longest = std::chrono::milliseconds(10);
  auto& s = socket();
  // A limit of 50 ms becomes 10 ms and a negative one becomes 0.
  limit = std::clamp(limit, std::chrono::nanoseconds(0), longest);
  if (!guardTransport([&] { return s.waitForActivity(limit); })) {
    // When the socket cannot wait by itself, this short pause keeps the caller's loop from
    // spinning.
    steadySleep(std::chrono::milliseconds(1));
  }
}

bool BinmsgConnection::socketWillBlock() {
  auto* session = dynamic_cast<IoSessionRaw*>(&socket());
  // Other kinds of socket have no willBlock to ask, so the answer for them is false.
  if (session == nullptr) {
    return false;
  }
  return guardTransport([&] { return session->willBlock(); });
}

// ---- lifetime ----

void BinmsgConnection::useSocket(std::unique_ptr<IoSessionRaw> session) {
  // wakePoll may run in another thread, so the handle it reads is replaced under the same mutex.
  std::lock_guard const lock(wakeMutex_);
  wakeHandle_ = session->session().handle();
  socket_ = std::move(session);
}

// Takes no UseGuard, since its purpose is to interrupt a thread that is already using the
// connection.
void BinmsgConnection::wakePoll() {
  // Raised before the handler is posted, or the poll could end and find no request.
  pollWakeRequested_.store(true, std::memory_order_release);
  std::shared_ptr<ethernet::HandleTcp> handle;
  {
    std::lock_guard const lock(wakeMutex_);
    // The locked pointer keeps the handle alive after the mutex is released, even if the
    // connection closes meanwhile.
    handle = wakeHandle_.lock();
  }
  // A handler posted to the transport's context ends the run of it that a waiting poll is in; the poll then
  // finds the flag raised.
  if (handle) boost::asio::post(handle->context(), [] {});
}

void BinmsgConnection::doDisconnect() {
  scopeTrackers_.clear();
  {
    std::lock_guard const lock(wakeMutex_);
    wakeHandle_.reset();
    socket_.reset();
  }
  // Queued records point into the buffers of the closed session: they go
  // with it, and values still held elsewhere learn it from the token.
  sessionToken_.reset();
  messages_.clear();
  // These positions refer to messages_ and must start over when it is emptied.
  errorScanIndex_ = {};
  replyScanIndex_ = {};
  pollIndex_ = {};
  // Back to level 1, which is why accept and createSocket set the wanted level again after calling
  // this.
  apiLevel_ = static_cast<QXAPIVersion_enum>(1);
  isKx4Server_ = false;
}

void BinmsgConnection::disconnect() {
  UseGuard guard(*this);
  doDisconnect();
  messages_.clear();
}

// ---- connecting ----

void BinmsgConnection::connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) {
  UseGuard guard(*this);
  // Checked before anything changes, so an unsupported level leaves an existing connection alone.
  verifySupportedApiLevel(level);
  // Set before createSocket, which saves this value across its doDisconnect.
  apiLevel_ = level;
  createSocket(host, port);
  doConnect(std::nullopt);
}

void BinmsgConnection::accept(kj::AutoCloseFd socket, QXAPIVersion_enum level, CalVer serverVersion) {
  UseGuard guard(*this);
  verifySupportedApiLevel(level);
  apiLevel_ = level;
  // The session receives just a weak pointer, so this local one must live until the session is
  // built.
  auto handle = std::make_shared<ethernet::HandleTcp>(std::move(socket), options_.session.limits);
  boost::system::error_code unknown;
  // The error-code form does not throw when the peer address is unavailable; peer_ then stays
  // empty and timeoutText leaves it out.
  auto const remote = handle->socket().remote_endpoint(unknown);
  peer_ = unknown ? std::string() : endpointText(remote);
  auto session = std::make_unique<IoSessionRaw>(std::weak_ptr<ethernet::HandleTcp>(handle), 0, options_.session);
  doDisconnect();
  apiLevel_ = level;
  useSocket(std::move(session));
  sessionToken_ = std::make_shared<int const>(0);
  // The caller has supplied the version, so doConnect skips reading the hello line and starts with
  // the protocol line.
  doConnect(ServerInfo{false, serverVersion});
}

void BinmsgConnection::createSocket(std::string const& host, std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  // Resolves to IPv4; an empty host means localhost and port 0 means 8005.
  auto const results = resolver.resolve(asio::ip::tcp::v4(), host.empty() ? "localhost" : host,
                                        std::to_string(port == 0 ? 8005 : port),
                                        asio::ip::resolver_base::flags(0x10));
  std::unique_ptr<IoSessionRaw> session;
  try {
    // Built before the old session is closed, so a failed attempt leaves that one open. Only the
    // first resolved address is tried.
    session = std::make_unique<IoSessionRaw>(results.begin()->endpoint(), options_.session);
  } catch (QXSocketException const&) {
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  auto const level = apiLevel_;
  doDisconnect();
  apiLevel_ = level;
  peer_ = endpointText(results.begin()->endpoint());
  useSocket(std::move(session));
  // Each session gets a fresh token, so values from an earlier one cannot pass as belonging to it.
  sessionToken_ = std::make_shared<int const>(0);
}

std::string BinmsgConnection::timeoutText(std::chrono::milliseconds timeout) const {
  // Whole seconds are shortened: 2000 ms reads "2 s", 1500 ms reads "1500 ms".
  std::string const time = timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " s"
                                                       : std::to_string(timeout.count()) + " ms";
  return "No reply from the data server " + (peer_.empty() ? std::string() : "at " + peer_ + " ") + "within " +
         time + ".";
}

void BinmsgConnection::doConnect(std::optional<ServerInfo> serverInfo) {
  scopeTrackers_.clear();
  ServerInfo info;
  try {
    try {
      // A given ServerInfo replaces the hello line; without it, the line must be read before
      // anything is sent.
      info = serverInfo ? *serverInfo : readServerHelloMsg(socket());
      auto const protocol = determineProtocol(info, apiLevel_);
      sendHelloMsgResponse(socket(), protocol);
      isKx4Server_ = info.isKx4;
      // The server's answer to the protocol line carries reference 0.
      auto hello = pollAndWaitForMsgRef(0, options_.session.lineTimeout);
      checkBinaryHelloMsg(*hello);
    } catch (QXIOException const& e) {
      // The peer went away or broke the stream during the handshake.
      BOOST_THROW_EXCEPTION(ApiConnectionException(e.what()));
    }
  } catch (ClientException const& e) {
    // A failed handshake must not leave a half-open session behind, so it is closed before the
    // error goes on as a ClientException.
    doDisconnect();
    BOOST_THROW_EXCEPTION(ClientException(e));
  }
  timeTracker_->updateTime();
  // Restarted after the handshake, so the time spent connecting does not count towards the
  // watchdog's interval.
  pollWatchdog_.restart();
  // Both checks read isKx4Server_, so they must follow the handshake that sets it.
  canTrustSyncSetReplies(info.version);
  checkForTransactionSupport(info.version);
}

BinmsgConnection::ServerInfo BinmsgConnection::readServerHelloMsg(ClientSocket& socket) {
  auto const line = socket.readLineSync();
  boost::smatch match;
  ServerInfo info;
  // The kind of server comes from the start of the line, and the whole line has to match one of
  // the two patterns.
  if (boost::regex_match(line, match, helloStrKx4RegEx())) {
    info.isKx4 = true;
  } else if (boost::regex_match(line, match, helloStrRegEx())) {
    info.isKx4 = false;
  } else {
    TOLVA_LOG(debug) << "Data Server hello string is not recognized: '" << boost::algorithm::trim_copy(line) << "'";
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  info.version = tryParseRevision(match[3].str());
  return info;
}

BinmsgConnection::ProtocolString BinmsgConnection::determineProtocol(ServerInfo const& serverInfo,
                                                                     QXAPIVersion_enum apiLevel) {
  auto const level = static_cast<int>(apiLevel);
  std::string line;
  CalVer minimum;
  if (serverInfo.isKx4) {
    // This server kind speaks just levels 0 and 1, and level 0 is asked for with an extra " 0" in
    // the line.
    if (level >= 2) {
      BOOST_THROW_EXCEPTION(ApiLevelException());
    }
    line = level == 0 ? "proto bin 0\n" : "proto bin\n";
    minimum = minKx4ServerVersionWithSync;
  } else {
    // As levels 2 and 3 were refused earlier, the plain line serves 0 and 1 and the v4 line serves
    // 4 to 6.
    line = level < 4 ? protoSwitchBinRev() : protoSwitchBinV4Rev();
    minimum = minServerVersionWithGetAsEvent;
  }
  if (serverInfo.version < minimum) {
    TOLVA_LOG(error) << "Data Server v" << serverInfo.version << " is below minimum v" << minimum
                     << " required by API " << getMeridanVersion();
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  return ProtocolString(std::move(line));
}

void BinmsgConnection::sendHelloMsgResponse(ClientSocket& socket, ProtocolString const& protocol) {
  auto const& line = protocol.get();
  socket.write(reinterpret_cast<std::uint8_t const*>(line.data()), line.size());
  // Flushed at once, because doConnect next waits for the server's answer to this line.
  socket.flush();
}

void BinmsgConnection::checkBinaryHelloMsg(SessionRawSequence const& message) {
  switch (toNumber(message.type())) {
    // Type 1 accepts the protocol and type 16 is an error reply with a code and perhaps a text;
    // any other type counts as a failed connection.
    case 1:
      return;
    case 16: {
      auto const error = getErrorInformation(message);
      auto const code = static_cast<QXResult_enum>(error.code);
      if (error.text) {
        BOOST_THROW_EXCEPTION(ApiServerException(code, *error.text));
      }
      BOOST_THROW_EXCEPTION(ApiServerException(code));
    }
    default:
      BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
}

void BinmsgConnection::canTrustSyncSetReplies(CalVer const& serverVersion) {
  if (isKx4Server_) {
    trustSyncSetReplies_ = true;
  } else if (serverVersion < minServerVersionWithTrustedSyncSetReplies) {
    TOLVA_LOG(warning) << "Data Server does not return acknowledged values for syncSet.";
  } else {
    trustSyncSetReplies_ = true;
  }
}

void BinmsgConnection::checkForTransactionSupport(CalVer const& serverVersion) {
  if (isKx4Server_) {
    return;
  }
  if (serverVersion < minServerVersionWithTransactionSupport) {
    TOLVA_LOG(warning) << "Data Server without support of transactions and high-level get.";
    return;
  }
  hasTransactionSupport_ = true;
  hasNewGetSupport_ = true;
  // From 0.0.63300 up to but not including 22.4.0, a server has transactions without the time-out.
  hasTransactionTimeout_ = !(serverVersion < minServerVersionWithTransactionTimeout);
}

}  // namespace tolva
