/*
 * Holds the one connection of the API facade in state_ and forwards the main session's calls to
 * it. init() builds a complete new state, swaps it in, connects and checks the server's revision;
 * disconnect() removes the modules and closes the connection but keeps the state for a later
 * connect(). Calls that need a connection reach it through state() or session(), which throw under
 * the caller's name while there is no state. The API type and the version texts are shared by the
 * whole process and need no connection.
 */
#include "session/api_session.h"

#include <limits>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/version/meridan_version.h"
#include "session/core_module.h"
#include "session/main_client_connection_factory.h"

namespace tolva {

namespace {

std::atomic<ApiType> apiType_{ApiType::C};
std::atomic<bool> apiTypeDone_{false};
// version() and commit() hand these out by reference, so the strings have to live as long as a
// caller may read them.
std::string const& versionString_ = neverDestroyed<std::string>(MeridanVersion::versionString);
std::string const& commitString_ = neverDestroyed<std::string>(MeridanVersion::commitHash);

// The revision node in its decimal form, year·10^7 + month·10^5 + build. A
// negative number is no revision at all and orders below every server.
CalVer decodeRevision(std::int64_t value) {
  if (value < 0) return CalVer{};
  auto const v = static_cast<std::uint64_t>(value);
  // 240115729 gives 24 from the first division, 2401 % 100 = 1 from the second and 15729 as the
  // remainder, so CalVer(24, 1, 15729). The month and the build must stay below 100 and 100000, or
  // they would carry into the field above.
  return CalVer(v / 10000000 % 100, v / 100000 % 100, v % 100000);
}

}  // namespace

namespace detail {

ApiSessionState::ApiSessionState(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                                 std::string const& sessionDirectory, AdditionalSessionConfig const& config)
    : ApiSessionState(host, port, apiLevel, sessionDirectory, config,
                      std::make_unique<MainClientConnectionFactory>()) {}

// The factory is used twice: first for the main connection, then moved into the module map. This
// works because members are initialised in the order of their declaration, session before
// moduleMap; with the two declarations swapped, the factory would already be null when the main
// connection is made.
ApiSessionState::ApiSessionState(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                                 std::string const& sessionDirectory, AdditionalSessionConfig const& config,
                                 std::unique_ptr<ClientConnectionFactory> factory)
    : session(host, port, factory->makeClientConnection(DataServerKind::automatic, config), apiLevel),
      moduleMap(host, port, apiLevel, sessionDirectory, std::move(factory)) {
  session.setApiCommandInfoSink(this);
}

ApiSessionState::~ApiSessionState() = default;

}  // namespace detail

// Compared with what decodeRevision returns: a revision node of 15728 decodes to {0, 0, 15728} and
// is refused, 15729 is just accepted.
CalVer const ApiSession::minServerVersion{0, 0, 15729};

ApiSession::ApiSession() = default;

// An exception leaving a destructor would end the process, so whatever a step throws is logged and
// dropped. The steps after the failing one are then skipped, but state_ is still destroyed as a
// member.
ApiSession::~ApiSession() {
  if (!state_) return;
  try {
    state_->moduleMap.stopCarriers();
    state_->moduleMap.requestStops();
    terminate();
    state_->session.disconnect();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ApiSession dtor");
  }
}

// ---- lifecycle

void ApiSession::setApiType(ApiType type) {
  // exchange() returns the previous flag, so of several threads calling at once exactly one sees
  // false and stores its type. Later calls are ignored without an error; until the first one,
  // apiType() answers ApiType::C.
  if (!apiTypeDone_.exchange(true)) apiType_.store(type);
}

ApiType ApiSession::apiType() { return apiType_.load(); }

void ApiSession::init(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                      AdditionalSessionConfig const& config, std::string const& sessionDirectory) {
  init(host, port, apiLevel, config, sessionDirectory, std::make_unique<MainClientConnectionFactory>());
}

void ApiSession::init(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                      AdditionalSessionConfig const& config, std::string const& sessionDirectory,
                      std::unique_ptr<ClientConnectionFactory> factory) {
  // Checked before anything is built or replaced, so a null factory leaves the present connection
  // as it was.
  if (!factory) BOOST_THROW_EXCEPTION(Exception("init: a connection factory is needed."));
  auto fresh = std::make_unique<detail::ApiSessionState>(host, port, apiLevel, sessionDirectory, config,
                                                         std::move(factory));
  // The old state's modules are stopped and released with it, and with them
  // the failures their threads stored.
  state_ = std::move(fresh);
  // By now the old state has been destroyed by the assignment, so the new session connects only
  // after the old one is gone.
  state_->session.connect();
  // Has to follow the assignment to state_, because checkServerRevision() reads the revision
  // through it. A server that reports no revision is accepted unchecked.
  if (state_->session.isServerRevisionAvailable()) checkServerRevision();
}

void ApiSession::init() {
  AdditionalSessionConfig config;
  config.reportStreamingError = ReportStreamingError::no;
  init("127.0.0.1", 8005, QX_API_VERSION_6, config, QxFolder::sessionSaveDirectoryName("00"));
}

void ApiSession::checkServerRevision() const {
  auto& clientSession = session("checkServerRevision");
  CalVer const server = decodeRevision(clientSession.getInt(NodePath("/qx/about/revision")));
  if (server < minServerVersion) {
    BOOST_THROW_EXCEPTION(Exception("The Data Server version is below " + toString(minServerVersion) +
                                    ". Please update the Quenvar Data Server."));
  }
}

void ApiSession::connect() {
  // Fetched first so that a missing state throws before the carriers are touched.
  auto& clientSession = session("connect");
  state_->moduleMap.restartCarriers();
  clientSession.connect();
}

// Does nothing without a state, where connect() throws. state_ is not reset here, so host(),
// port() and the like still find their session afterwards.
void ApiSession::disconnect() {
  if (!state_) return;
  state_->moduleMap.requestStops();
  state_->moduleMap.stopCarriers();
  terminate();
  state_->session.disconnect();
}

bool ApiSession::terminate() {
  // Must come before clear(): the stored failures belong to the modules, and once these are
  // removed there would be nothing left to log.
  logOldestCarriedExceptions();
  if (state_) state_->moduleMap.clear();
  return true;
}

void ApiSession::logOldestCarriedExceptions() {
  if (!state_) return;
  for (auto const& oldest : state_->moduleMap.popFailures()) {
    try {
      // An exception_ptr can only be inspected by throwing it again. The rethrow also makes it the
      // current exception, which the diagnostic call in the second handler reads. Anything not
      // derived from Exception, standard exceptions included, ends up there.
      std::rethrow_exception(oldest);
    } catch (Exception const& e) {
      TOLVA_LOG(error) << "Child Thread " << e.info();
    } catch (...) {
      TOLVA_LOG(error) << "Non-QX exception in child thread:\n"
                       << boost::current_exception_diagnostic_information(true);
    }
  }
}

detail::ApiSessionState& ApiSession::apiSessionState() const { return state("apiSessionState"); }

// Const, yet returns a mutable state: the constness of the facade stops at the unique_ptr. Const
// methods such as host() and checkServerRevision() depend on this. With no state, session("port")
// throws "port: the session is not initialised; ...".
detail::ApiSessionState& ApiSession::state(char const* operation) const {
  if (!state_) {
    BOOST_THROW_EXCEPTION(Exception(std::string(operation) +
                                    ": the session is not initialised; connect it to a data server first."));
  }
  return *state_;
}

std::string const& ApiSession::version() { return versionString_; }

unsigned ApiSession::revision() { return asDecimal(getMeridanVersion()); }

std::string const& ApiSession::commit() { return commitString_; }

// ---- forwarded to the client session

std::string ApiSession::host() const { return session("host").host(); }

std::uint16_t ApiSession::port() const { return session("port").port(); }

QXAPIVersion_enum ApiSession::connectionApiLevel() const { return session("connectionApiLevel").connectionApiLevel(); }

void ApiSession::update() { session("update").update(); }

void ApiSession::connectDevice(std::string const& serial, std::string const& interface,
                               std::string const& parameters) {
  session("connectDevice").connectDevice(serial, interface, parameters);
}

void ApiSession::disconnectDevice(std::string const& serial) { session("disconnectDevice").disconnectDevice(serial); }

void ApiSession::echoDevice(std::string const& serial) { session("echoDevice").echoDevice(serial); }

void ApiSession::sync() { session("sync").sync(); }

// Does the same as sync(); only the operation name in the error for a missing state differs.
void ApiSession::flush() { session("flush").sync(); }

double ApiSession::getTimeBase(std::string const& path) { return session("getTimeBase").getTimeBase(path); }

double ApiSession::getDeviceSystemProperty(std::string const& path) {
  return session("getDeviceSystemProperty").getDeviceSystemProperty(path);
}

// ---- logs

void ApiSession::enableLogging(unsigned flags, std::string const& fileName, unsigned style) {
  // The state is itself the command log through its base class, so logging is switched here and
  // not on the client session.
  auto& log = state("enableLogging");
  log.enableLogging(flags, fileName);
  log.changeLogFormat(style);
}

void ApiSession::disableLogging() { state("disableLogging").disableLogging(); }

void ApiSession::setDebugLevel(logging::Severity severity) {
  logging::initLogs("qxDAQ");
  logging::setLogLevel(severity);
}

void ApiSession::writeDebugLog(logging::Severity severity, std::string const& message) {
  logging::detail::LogRecord(severity) << message;
}

}  // namespace tolva
