// The session facade over scripted connections and stub modules: its
// lifecycle and revision check, path handling, help texts and the module
// operations by handle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <unistd.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "session/api_session.h"
#include "api_session_fakes.h"
#include "module_stubs.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using testing::CarrierSpyFactory;
using testing::Call;
using testing::FakeConnection;
using testing::KnobbedConnectionFactory;
using testing::MadeConnections;
using testing::StubModule;
using testing::StubModuleFactory;

// What a lookup by handle throws. The setters that take a handle report an unknown one with a
// different text, which also names the parameter.
constexpr char const* kNoModule = "No module found for the handle specified.";
// Compared as a whole. The number in it is the lowest revision that init() accepts.
constexpr char const* kTooOld = "The Data Server version is below 0.0.15729. Please update the Quenvar Data Server.";

// The message of what `f` throws as a tolva::Exception; fails the test when
// it throws nothing or something else.
template <class F>
std::string thrownMessage(F&& f) {
  // An exception that is not a tolva::Exception is not caught here; it leaves the function and
  // GoogleTest reports it.
  try {
    f();
  } catch (Exception const& e) {
    return e.what();
  }
  // ADD_FAILURE and not FAIL, because FAIL returns without a value and this function has to return
  // a string.
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// The exception is really thrown, and not made with std::make_exception_ptr, so that it carries
// the place that BOOST_THROW_EXCEPTION records, like a failure from production code.
std::exception_ptr thrownHere(std::string const& message) {
  try {
    BOOST_THROW_EXCEPTION(Exception(message));
  } catch (...) {
    return std::current_exception();
  }
}

// Gives the text with which a failure is expected in the log, so that a test need not spell out
// the details of the place it was thrown at.
std::string infoOf(std::exception_ptr const& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (Exception const& e) {
    return e.info();
  }
}

// What a stub module was asked for, without its name in front.
std::vector<std::string> callsOf(StubModuleFactory& modules, std::size_t index) {
  // The space ends the number: for index 1 the prefix "m1 " does not match an event of module 10,
  // which starts with "m10 ".
  std::string const prefix = "m" + std::to_string(index) + " ";
  std::vector<std::string> out;
  for (auto const& event : modules.journal->snapshot()) {
    if (event.rfind(prefix, 0) == 0) out.push_back(event.substr(prefix.size()));
  }
  return out;
}

// Installs the spying factory for the time of a test and scripts the revision that the connections
// report. The default member initialisers run before the constructor body, so made and spy exist
// when the body uses them. A test calls init() itself, after it has changed whatever the
// connection should find.
struct Facade : ::testing::Test {
  Facade() {
    // Reads the member whenever a connection is made, so a new value of revision takes effect with
    // the next init() or module and leaves earlier states alone.
    made->prepare = [this](FakeConnection::State& state) { state.ints["/qx/about/revision"] = revision; };
    installModuleFactory(spy);
  }
  ~Facade() override {
    // The session goes first, while the factory and the fakes that its modules use are still
    // there. Taking the factory out afterwards keeps it from reaching the next test of the
    // process.
    session.reset();
    installModuleFactory(nullptr);
  }

  // The index is taken before the session connects, because the connection made next gets exactly
  // that one. After one init and two modules there are three states, so a second init sets
  // lastInit to 3.
  void init(QXAPIVersion_enum level = QX_API_VERSION_6) {
    // Module sessions come after the main one of their state.
    lastInit = made->states.size();
    // A new factory each time, but on the same MadeConnections, so the states of earlier inits
    // stay in the list.
    session->init("127.0.0.1", 8004, level, AdditionalSessionConfig{}, "session_dir",
                  std::make_unique<KnobbedConnectionFactory>(made));
  }
  // The connection of the facade's own session, of the latest init.
  FakeConnection::State& main() { return *made->states.at(lastInit); }
  // The index counts modules over the whole test and does not restart at an init. The result is
  // null once the module is released; while a test holds it, it keeps the module alive, so checks
  // for release use a weak_ptr.
  std::shared_ptr<StubModule> module(std::size_t index) { return modules->made.at(index).lock(); }
  std::vector<std::string> calls(std::size_t index) { return callsOf(*modules, index); }
  std::size_t registered() const { return session->apiSessionState().moduleMap.size(); }
  // Hands a failure to the carrier, as a module thread does.
  void carry(std::exception_ptr failure) {
    // The failure goes to the carrier of the module made last. The ASSERT leaves this helper only,
    // not the test that called it.
    ASSERT_NE(spy->carrier, nullptr);
    spy->carrier->transferException(std::move(failure));
  }

  // Year 26, month 1, build 42 in the decimal form: 260000000 + 100000 + 42, well above the
  // minimum.
  std::int64_t revision = 260100042;
  std::size_t lastInit = 0;
  std::shared_ptr<MadeConnections> made = std::make_shared<MadeConnections>();
  std::shared_ptr<StubModuleFactory> modules = std::make_shared<StubModuleFactory>();
  // Built from modules, so it has to be declared after it.
  std::shared_ptr<CarrierSpyFactory> spy = std::make_shared<CarrierSpyFactory>(modules);
  std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
};

// ---- lifecycle

TEST_F(Facade, TheServerRevisionIsCheckedAgainstTheMinimum) {
  // 15728 and 15729 stand on the two sides of the limit. 100000 is month 1 of year 0 with build 0
  // and passes, since the number is compared as a whole.
  struct Case {
    std::int64_t revision;
    bool accepted;
  };
  // The decimal form is year·10^7 + month·10^5 + build; a negative number
  // is no revision.
  for (auto const& c : {Case{15728, false}, Case{15729, true}, Case{100000, true}, Case{210100000, true},
                        Case{-1, false}}) {
    SCOPED_TRACE(c.revision);
    revision = c.revision;
    // Replaces the session of the previous case, so each revision meets a facade that has no state
    // yet.
    session = std::make_unique<ApiSession>();
    if (c.accepted) {
      EXPECT_NO_THROW(init());
    } else {
      EXPECT_EQ(thrownMessage([&] { init(); }), kTooOld);
      // The state stays for a later connect().
      EXPECT_EQ(session->host(), "127.0.0.1");
    }
    // Holds for the refused revisions too: the check comes after the connect and does not undo it.
    EXPECT_TRUE(main().connected);
    // The revision read is the last thing sent, so nothing is asked of a server after it has been
    // refused.
    EXPECT_EQ(main().calls.back(), (Call{"getInt", "/qx/about/revision"}));
  }
}

TEST_F(Facade, ARevisionIsNotReadWhereTheServerReportsNone) {
  // This revision would be refused if it were read, so an init() that passes already shows that
  // the check was left out.
  revision = 15728;
  made->revisionAvailable = false;
  init();
  for (auto const& call : main().calls) EXPECT_NE(call.op, "getInt");
}

TEST_F(Facade, TheFirstApiTypeOfTheProcessStays) {
  // The type belongs to the process and not to a session. The second call is ignored without an
  // error, and the type stays set for tests that run later in the same process.
  ApiSession::setApiType(ApiType::Python);
  ApiSession::setApiType(ApiType::C);
  EXPECT_EQ(ApiSession::apiType(), ApiType::Python);
  // Module names are spelt as the Python client spells them.
  EXPECT_EQ(ApiSession::getModuleType("record"), CoreModuleType::Recorder);
  try {
    // Caught by its own type, because the error code matters here as well as the name in the text.
    ApiSession::getModuleType("trigger");
    FAIL() << "resolved";
  } catch (ApiNotFoundException const& e) {
    EXPECT_EQ(e.code(), make_error_code(QX_WARNING_NOTFOUND));
    EXPECT_NE(std::string(e.what()).find("trigger"), std::string::npos) << e.what();
  }
}

TEST_F(Facade, ASecondInitStopsAndReleasesTheModulesOfTheFirst) {
  init();
  // A copy of the shared pointer, since main() will mean the second connection after the next
  // init.
  auto const firstMain = made->states.at(0);
  auto const handle = session->sweep();
  session->scopeModule();
  // Weak, so that the test does not itself keep the modules alive whose release it checks.
  std::weak_ptr<StubModule> const a = modules->made.at(0);
  std::weak_ptr<StubModule> const b = modules->made.at(1);
  // State 0 belongs to the facade; 1 and 2 were made for the sessions of the two modules, in the
  // order of the calls above.
  auto const sessionsOfModules = std::vector{made->states.at(1), made->states.at(2)};
  for (auto const& s : sessionsOfModules) EXPECT_TRUE(s->connected);

  init();
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
  for (auto const& s : sessionsOfModules) EXPECT_FALSE(s->connected);
  EXPECT_FALSE(firstMain->connected);
  EXPECT_TRUE(main().connected);
  EXPECT_EQ(registered(), 0u);
  // The handle was valid under the first init. It must not lead to a module of the second.
  EXPECT_EQ(thrownMessage([&] { session->finished(handle); }), kNoModule);
}

TEST_F(Facade, DisconnectStopsEveryModuleAndLogsTheOldestFailure) {
  init();
  auto const first = session->sweep();
  auto const second = session->record();
  auto const oldest = thrownHere("the sweep broke");
  // Both failures land in one carrier, that of the recorder, because the spy keeps the latest. The
  // texts do not matter for that; what counts is which one was stored first.
  carry(oldest);
  carry(thrownHere("the recorder broke"));
  std::weak_ptr<StubModule> const a = modules->made.at(0);
  std::weak_ptr<StubModule> const b = modules->made.at(1);

  // Capturing begins just before the disconnect, so the records looked at come from the shutdown.
  testing::LogCapture log;
  session->disconnect();
  std::vector<std::string> errors;
  for (auto const& r : log.records()) {
    if (r.severity == logging::Severity::error) errors.push_back(r.message);
  }
  // Compares the whole list: the second failure must not appear as an error of its own.
  EXPECT_EQ(errors, std::vector<std::string>{"Child Thread " + infoOf(oldest)});
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
  EXPECT_EQ(registered(), 0u);
  EXPECT_FALSE(main().connected);

  // Connecting again forgets what the old modules left and hears new ones.
  session->connect();
  EXPECT_TRUE(main().connected);
  EXPECT_EQ(thrownMessage([&] { session->finished(first); }), kNoModule);
  EXPECT_EQ(thrownMessage([&] { session->finished(second); }), kNoModule);
  auto const fresh = session->sweep();
  // Index 2, because the two modules released by the disconnect keep their places in the list.
  module(2)->failOnThread("fresh failure");
  EXPECT_EQ(thrownMessage([&] { session->finished(fresh); }), "fresh failure");
}

TEST_F(Facade, AnInitAfterADisconnectHearsItsModulesAgain) {
  init();
  session->disconnect();
  init();
  auto const handle = session->sweep();
  // Index 0, since no module was made under the first init. The failure has to get through
  // although the session was shut down in between.
  module(0)->failOnThread("heard");
  EXPECT_EQ(thrownMessage([&] { session->finished(handle); }), "heard");
}

TEST_F(Facade, AFailureOfAnotherKindIsLoggedWithItsDiagnostics) {
  init();
  session->sweep();
  // A std::runtime_error is no tolva::Exception, so it has no info() to log and takes the path for
  // foreign exceptions.
  carry(std::make_exception_ptr(std::runtime_error("plain failure")));
  testing::LogCapture log;
  // A stored failure is logged and not thrown, and terminate() still reports success.
  EXPECT_TRUE(session->terminate());
  std::vector<std::string> errors;
  for (auto const& r : log.records()) {
    if (r.severity == logging::Severity::error) errors.push_back(r.message);
  }
  ASSERT_EQ(errors.size(), 1u);
  // Only the start and the original message are compared, as the diagnostics around them depend on
  // how the exception was thrown.
  EXPECT_EQ(errors[0].rfind("Non-QX exception in child thread:\n", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("plain failure"), std::string::npos) << errors[0];
  EXPECT_EQ(registered(), 0u);
}

TEST_F(Facade, ADestructorWhoseDisconnectFailsLogsAndCompletes) {
  init();
  session->sweep();
  std::weak_ptr<StubModule> const stub = modules->made.at(0);
  // Set after init(), which works because the connections look the knob up when they disconnect.
  // It applies to the module's connection as well as to the facade's.
  made->disconnectFailure = [] { BOOST_THROW_EXCEPTION(Exception("the cable is cut")); };
  testing::LogCapture log;
  // An exception that left the destructor would end the process, so reaching the next line is part
  // of what is tested.
  session.reset();
  EXPECT_TRUE(stub.expired());
  bool found = false;
  for (auto const& m : log.messages()) {
    // Both texts have to be in the same message: the place that caught the failure and the reason
    // for it.
    if (m.find("ApiSession dtor") != std::string::npos && m.find("the cable is cut") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// Uses no fixture and never calls init(), so the session has no state at all. That differs from a
// session that was initialised and then disconnected.
TEST(FacadeWithoutState, EveryOperationNamesItselfAndTouchesNothing) {
  ApiSession session;
  double const values[] = {1.0};
  struct Case {
    std::string operation;
    std::function<void()> call;
  };
  // The name is that of the step which needs the state, not always that of the method called:
  // sweep() reports makeModule, and finished() reports getModuleByHandle.
  std::vector<Case> const cases{
      {"getDouble", [&] { session.getDouble("/dev1/x"); }},
      {"setVector", [&] { session.setVector("/dev1/x", values, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 1); }},
      {"listNodes", [&] { session.listNodes("/", 0); }},
      {"connect", [&] { session.connect(); }},
      {"host", [&] { session.host(); }},
      {"checkServerRevision", [&] { session.checkServerRevision(); }},
      {"enableLogging", [&] { session.enableLogging(1, "log.txt", 0); }},
      {"nodeHelp", [&] { session.nodeHelp("/dev1"); }},
      {"makeModule", [&] { session.sweep(); }},
      {"getModuleByHandle", [&] { session.finished(1); }},
      {"setDouble", [&] { session.setDouble(1, "/x", 1.0); }},
      {"apiSessionState", [&] { session.apiSessionState(); }},
  };
  for (auto const& c : cases) {
    auto const message = thrownMessage(c.call);
    // With the colon and the space, so a longer operation name that merely begins the same way
    // would not match.
    EXPECT_EQ(message.rfind(c.operation + ": ", 0), 0u) << message;
  }
  // Shutting down has nothing to do.
  EXPECT_NO_THROW(session.disconnect());
  // Having nothing to stop counts as success.
  EXPECT_TRUE(session.terminate());
  // The vector refusal comes first, as on any session.
  EXPECT_THROW(session.setVector("/dev1/*/x", values, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 1), QXInternalException);
}

TEST(FacadeVersion, TheRevisionIsTheLibraryVersionInDecimal) {
  // 26·10^7 + 12·10^5 + 0 = 261200000, the same version as the text below. Both lines change
  // together with the library version.
  EXPECT_EQ(ApiSession::revision(), 261200000u);
  EXPECT_EQ(ApiSession::version(), "26.12.0");
  EXPECT_FALSE(ApiSession::commit().empty());
}

// ---- paths

TEST_F(Facade, PathsAreNormalisedAndCheckedBeforeAnythingIsSent) {
  init();
  main().doubles["/dev1/demods/0/rate"] = 1674.0;
  // The value is scripted under the lower-case path, so finding it shows that the path was
  // converted before the connection saw it.
  EXPECT_EQ(session->getDouble("/DEV1/Demods/0/Rate"), 1674.0);
  EXPECT_EQ(main().calls.back(), (Call{"getDouble", "/dev1/demods/0/rate"}));

  auto const before = main().calls.size();
  // The message quotes the path as the caller wrote it and names the character that was refused.
  EXPECT_EQ(thrownMessage([&] { session->setDouble("/dev1/a b", 1.0); }),
            "Path: '/dev1/a b' is an illegal node path. ' ' is disallowed.");
  // The first path of the list is fine. One bad path refuses the whole list, and nothing is sent
  // for the good one either.
  EXPECT_THROW(session->listNodes("/dev1/a,/dev1/b c", 0), QXIllegalPathException);
  EXPECT_EQ(main().calls.size(), before);

  // An empty path stands for the root.
  session->listNodes("", 0);
  EXPECT_EQ(main().calls.back(), (Call{"listNodes", "/"}));
  session->listNodes("/A,/b", 0);
  EXPECT_EQ(main().calls.back(), (Call{"listNodes", "/a,/b"}));
  // Two calls for the two listings: a list with commas goes out as one request and is not split
  // into one per path.
  EXPECT_EQ(main().calls.size(), before + 2);
}

// Paths made from text reuse storage of their thread: a call made while one
// is in use (here from inside the connection's read) and a call after a
// refused text each get their own path.
TEST_F(Facade, APathMadeFromTextIsTheCallsOwn) {
  init();
  main().doubles["/dev1/demods/0/timeconstant"] = 0.25;
  main().doubles["/dev1234/demods/0/sample/rate"] = 1674.0;
  std::vector<double> inner;
  // Runs inside the connection's read, while the outer call still uses its path. The condition
  // ends the recursion, because the nested read triggers this hook again with the other path.
  main().whileGettingDouble = [&](std::string const& path) {
    if (path == "/dev1234/demods/0/sample/rate") inner.push_back(session->getDouble("/Dev1/Demods/0/TimeConstant"));
  };
  // A long refused text comes first, so anything it left in the reused storage would show in the
  // path of the next call.
  EXPECT_THROW(session->getDouble("/dev1/a b/with/a/long/long/path"), QXIllegalPathException);
  EXPECT_EQ(session->getDouble("/DEV1234/Demods/0/Sample/Rate"), 1674.0);
  EXPECT_EQ(inner, std::vector<double>{0.25});
  auto const& calls = main().calls;
  ASSERT_GE(calls.size(), 2U);
  // The outer call stands before the nested one, as the connection notes a call before it runs the
  // hook. Its path must be whole although the nested call made another meanwhile.
  EXPECT_EQ(calls[calls.size() - 2], (Call{"getDouble", "/dev1234/demods/0/sample/rate"}));
  EXPECT_EQ(calls.back(), (Call{"getDouble", "/dev1/demods/0/timeconstant"}));
  // The thread's path is free again after the nested call and after a throw.
  EXPECT_THROW(session->getDouble("/dev1/missing"), ApiNotFoundException);
  EXPECT_EQ(session->getDouble("/dev1/demods/0/timeconstant"), 0.25);
}

TEST_F(Facade, VectorsToWildcardPathsAreRefusedEvenUnconnected) {
  // Replaces the fixture's prepare, so no revision is scripted here; the connect fails before one
  // would be read.
  made->prepare = [](FakeConnection::State& state) {
    state.connectFailure = [] { BOOST_THROW_EXCEPTION(ApiConnectionException()); };
  };
  lastInit = 0;
  EXPECT_THROW(init(), QXAPIException);
  // The state is there to look at because the factory lists it before the connect. The rest of the
  // test depends on the session being unconnected.
  ASSERT_FALSE(main().connected);
  double const values[] = {1.0, 2.0};
  try {
    session->setVector("/dev1/*/x", values, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
    FAIL() << "sent";
  } catch (QXInternalException const& e) {
    EXPECT_STREQ(e.what(), "Setting vector to wildcard paths is not supported.");
    EXPECT_EQ(e.code(), make_error_code(QX_ERROR_SERVER_INTERNAL));
  }
  auto const before = main().calls.size();
  // The same path passes here: setVectorT leaves out the wildcard check and hands the call to the
  // connection even while it is not connected.
  session->setVectorT("/dev1/*/x", values, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
  ASSERT_EQ(main().calls.size(), before + 1);
  EXPECT_EQ(main().calls.back().op, "setVector");
  EXPECT_EQ(main().calls.back().path, "/dev1/*/x");
  // Elements without data stay here.
  EXPECT_THROW(session->setVector("/dev1/x", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 2), ApiNullPointerException);
  EXPECT_THROW(session->setVectorT("/dev1/x", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 2), ApiNullPointerException);
  // The count has not moved since the one setVectorT call, so both null vectors were refused
  // before they reached the connection.
  EXPECT_EQ(main().calls.size(), before + 1);
}

TEST_F(Facade, TheCommandLogWritesTheMainSessionsCalls) {
  init();
  // The process id keeps test processes that run side by side out of each other's folder.
  auto const folder = std::filesystem::temp_directory_path() / ("api_session_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto const file = folder / "commands.txt";
  session->enableLogging(0xFFFFFFFF, file.string(), 0);
  session->setDouble("/dev1/demods/0/rate", 1674.0);
  auto const handle = session->sweep();
  // The module has a session of its own, so this set must stay out of the log although logging is
  // on.
  session->setDouble(handle, "/sweep/start", 3.0);
  session->disableLogging();
  // Sent after logging was turned off, with a node name used nowhere else in this test, so one
  // search of the file settles it.
  session->setDouble("/dev1/demods/0/phaseshift", 2.0);

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("/dev1/demods/0/rate"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("phaseshift"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("/sweep/start"), std::string::npos) << text.str();

  // The folder "missing" was never created, so the file cannot be opened; the caller hears of it
  // at once.
  EXPECT_EQ(thrownMessage([&] { session->enableLogging(1, (folder / "missing" / "x.txt").string(), 0); }),
            "Cannot open log file.");
  std::filesystem::remove_all(folder);
}

// ---- help

TEST_F(Facade, HelpComesFromTheJsonListing) {
  init();
  // The connection has no listing for this path. That gives a text for the user and not an
  // exception.
  EXPECT_EQ(session->nodeHelp("/DEV1/Demods/0/Rate"), "\nNo corresponding node has been found. \n");
  EXPECT_EQ(main().calls.back(), (Call{"listNodesJson", "/dev1/demods/0/rate"}));

  auto const handle = session->sweep();
  // The two options differ on purpose. One that starts with a quoted name is printed with " = ",
  // as in 0 = "manual": Manual., and one without a name with a colon, as in 2: Auto.
  module(0)->listing = R"json({"/sweep/bandwidthcontrol": {"Description": "Bandwidth mode.", "Properties": "Read, Write",
    "Type": "Integer (enumerated)", "Unit": "None", "Options": {"0": "\"manual\": Manual.", "2": "Auto"}}})json";
  EXPECT_EQ(session->nodeHelp(handle, "bandwidthcontrol"),
            "\n/sweep/bandwidthcontrol\nBandwidth mode.\nProperties: Read, Write\nType: Integer (enumerated)\n"
            "Unit: None\nOptions:\n  0 = \"manual\": Manual.\n  2: Auto\n");
  // The module gets the path just as the caller wrote it, without a leading slash, and flags of 0.
  EXPECT_EQ(calls(0).back(), "listNodesJson bandwidthcontrol 0");
  EXPECT_EQ(thrownMessage([&] { session->nodeHelp(handle + 1, "x"); }), kNoModule);
}

// ---- modules

TEST_F(Facade, ModulesRunOnSessionsOfTheirOwn) {
  // Level 0 for the facade, while the modules' sessions are expected at level 1 below: they do not
  // simply take over the level of the main session.
  init(QX_API_VERSION_0);
  auto const handle = session->sweep();
  auto const recorder = session->record_deprecated(2.5, 0x9);
  ASSERT_EQ(modules->requests.size(), 2u);
  // 0 must stay free, because it serves as a handle that names no module.
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, recorder);
  for (auto const& m : modules->requests) {
    EXPECT_EQ(m.sessionLevel, QX_API_VERSION_1);
    EXPECT_TRUE(m.sessionConnected);
    EXPECT_EQ(m.saveDirectory, "");
    EXPECT_EQ(m.sessionDirectory, "session_dir");
  }
  EXPECT_EQ(modules->requests[0].type, CoreModuleType::Sweeper);
  EXPECT_EQ(modules->requests[1].type, CoreModuleType::Recorder);
  EXPECT_EQ(modules->requests[1].duration, 2.5);
  EXPECT_EQ(modules->requests[1].flags, static_cast<PollFlags>(0x9));
  EXPECT_NE(module(0)->session(), &session->apiSessionState().session);
  // Three connections: the facade's own and one for each of the two modules.
  EXPECT_EQ(made->kinds, std::vector<DataServerKind>(3, DataServerKind::automatic));

  QXModuleHandle byName = 0;
  session->makeModule(byName, "dataAcquisitionModule");
  EXPECT_EQ(modules->requests.at(2).type, CoreModuleType::DataAcquisition);
  EXPECT_EQ(&session->getModuleByHandle(byName), module(2).get());
  try {
    session->makeModule(byName, "noSuchModule");
    FAIL() << "made";
  } catch (ApiNotFoundException const& e) {
    EXPECT_EQ(e.code(), make_error_code(QX_WARNING_NOTFOUND));
  }
  // The unknown name added nothing; the three modules made before it are still registered.
  EXPECT_EQ(registered(), 3u);
}

TEST_F(Facade, WithoutAModuleFactoryNothingIsRegistered) {
  // Undoes the fixture's installation. The fixture's destructor does the same again, which does no
  // harm.
  installModuleFactory(nullptr);
  init();
  EXPECT_EQ(thrownMessage([&] { session->scopeModule(); }), "Unknown module type requested (11).");
  EXPECT_EQ(registered(), 0u);
  // The session made for the module went with the failure.
  ASSERT_EQ(made->states.size(), 2u);
  // Entry 1 is the connection opened for the module. Making the module failed only after that, so
  // the connection has to be closed on the way out.
  EXPECT_FALSE(made->states[1]->connected);
}

TEST_F(Facade, OperationsReachTheModuleOfTheirHandle) {
  init();
  // A second module that should hear nothing. A call sent to the wrong handle would show up in its
  // list at the end.
  session->sweep();
  auto const handle = session->scopeModule();
  module(1)->progressAnswer = 0.25;
  CoreNodeTree tree;
  std::string path;
  QXValueType_enum type{};
  std::size_t count = 0;
  session->subscribe(handle, "/dev1/demods/0/sample");
  session->unsubscribe(handle, "/dev1/demods/1/sample");
  session->trigger(handle);
  session->finish(handle);
  session->save(handle, "file");
  session->read(handle, tree);
  session->readAndCache(handle, "/x");
  session->getInt(handle, "/i");
  session->getDouble(handle, "/d");
  session->getString(handle, "/s");
  EXPECT_EQ(session->listNodes(handle, "/l", 3), std::vector<std::string>{"/l"});
  session->listNodesJson(handle, "/j", 1);
  session->get(handle, "/g");
  EXPECT_EQ(session->progress(handle), 0.25);
  session->selectNextNode(handle, path, type, count);
  session->getCurrentNode(handle);
  session->setInt(handle, "/i", 4);
  session->setComplex(handle, "/c", {1.0, -1.0});
  session->setByte(handle, "/b", "bytes");
  // The complete list in call order. "start" comes first because making a module starts it, get()
  // arrives as getNodes, and the typed setters all arrive as "set" with the value as text.
  EXPECT_EQ(calls(1), (std::vector<std::string>{
                          "start", "subscribe /dev1/demods/0/sample", "unsubscribe /dev1/demods/1/sample", "trigger",
                          "finish", "save file", "read", "readAndCache /x", "getInt /i", "getDouble /d",
                          "getString /s", "listNodes /l 3", "listNodesJson /j 1", "getNodes /g", "progress",
                          "selectNextNode", "currentNode", "set /i 4", "set /c 1.000000,-1.000000", "set /b bytes"}));
  EXPECT_EQ(calls(0), std::vector<std::string>{"start"});
}

TEST_F(Facade, UnknownHandlesAreRefusedByLookupAndBySetters) {
  init();
  auto const handle = session->sweep();
  session->clear(handle);
  EXPECT_EQ(registered(), 0u);
  double const value = 1.0;
  // One handle that was never given out and one that was valid until its module was cleared. Both
  // must be treated alike.
  for (QXModuleHandle const h : {QXModuleHandle{0}, handle}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(thrownMessage([&] { session->finished(h); }), kNoModule);
    EXPECT_EQ(thrownMessage([&] { session->execute(h); }), kNoModule);
    EXPECT_EQ(thrownMessage([&] { session->clear(h); }), kNoModule);
    EXPECT_EQ(thrownMessage([&] { session->setDouble(h, "/sweep/start", 1.0); }),
              "Illegal module handle encountered in attempt to set parameter '/sweep/start'.");
    EXPECT_EQ(thrownMessage([&] { session->setVector(h, "/sweep/grid", &value, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 1); }),
              "Illegal module handle encountered in attempt to set parameter '/sweep/grid'.");
    // The element type is checked before the handle.
    EXPECT_EQ(thrownMessage([&] {
                // The handle is bad as well, so the message shows which check comes first.
                session->setVector(h, "/sweep/grid", &value, static_cast<QXVectorElementType_enum>(9), 1);
              }),
              "Unknown vector element type 9");
  }
}

TEST_F(Facade, AModuleFailureReachesTheNextCallOnce) {
  init();
  auto const handle = session->sweep();
  module(0)->finishedAnswer = true;
  module(0)->failOnThread("lost the reference");
  // Raising the failure also takes it out of the carrier, so the same call on the next line gives
  // its normal answer.
  EXPECT_EQ(thrownMessage([&] { session->finished(handle); }), "lost the reference");
  EXPECT_TRUE(session->finished(handle));

  // A set looks its handle up without the carrier, and throws what the
  // module thread stored right after the set.
  module(0)->failOnThread("stored before");
  // This refusal concerns no module, so the stored failure stays where it is for the set that
  // follows.
  EXPECT_EQ(thrownMessage([&] { session->setDouble(0, "/x", 1.0); }),
            "Illegal module handle encountered in attempt to set parameter '/x'.");
  EXPECT_EQ(thrownMessage([&] { session->setDouble(handle, "/x", 2.0); }), "stored before");
  // Runs while the module handles the set, so the failure is stored during the call and not before
  // it. The same call must still raise it.
  module(0)->inside = [this](std::string const& what) {
    if (what == "set /y 3") carry(thrownHere("refused /y"));
  };
  EXPECT_EQ(thrownMessage([&] { session->setInt(handle, "/y", 3); }), "refused /y");
  std::vector<std::string> sets;
  for (auto const& call : calls(0)) {
    if (call.rfind("set ", 0) == 0) sets.push_back(call);
  }
  // Both sets reached the module although both threw: the exception does not mean that the value
  // was not set. The one with handle 0 is missing.
  EXPECT_EQ(sets, (std::vector<std::string>{"set /x 2.000000", "set /y 3"}));
  EXPECT_TRUE(session->finished(handle));
}

// A clear after a failure of the module's thread removes the module first and then raises the failure, so a
// clear in a clean-up path neither keeps the module nor hides what went wrong.
TEST_F(Facade, AClearAfterAThreadFailureRemovesTheModuleAndRaisesTheFailure) {
  init();
  auto const handle = session->dataAcquisitionModule();
  auto const other = session->sweep();
  module(0)->failOnThread("the server went away");
  // This clear throws and still does its work. The count below shows the module gone, and a second
  // clear finds nothing.
  EXPECT_EQ(thrownMessage([&] { session->clear(handle); }), "the server went away");
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(thrownMessage([&] { session->clear(handle); }), kNoModule);
  session->clear(other);
  EXPECT_EQ(registered(), 0u);
}

// Each module has a carrier of its own: what one module's thread stored is
// raised by a call on that module, never by a call on another one.
TEST_F(Facade, AModuleFailureIsRaisedOnlyByCallsOnThatModule) {
  init();
  auto const sweep = session->sweep();
  auto const daq = session->dataAcquisitionModule();
  module(0)->failOnThread("Unknown event type.");
  // A call on the other module answers normally and leaves the failure of the first one stored,
  // where progress(sweep) finds it further down.
  EXPECT_FALSE(session->finished(daq));
  EXPECT_EQ(session->progress(daq), 0.0);
  session->setInt(daq, "/grid/cols", 4);
  EXPECT_EQ(thrownMessage([&] { session->progress(sweep); }), "Unknown event type.");
  EXPECT_EQ(session->progress(sweep), 0.0);

  // A set hears only of its own module's failure too.
  module(1)->failOnThread("the acquisition broke");
  // Passes although the other module has a failure waiting. The next set, on the module concerned,
  // raises it.
  session->setInt(sweep, "/x", 1);
  EXPECT_EQ(thrownMessage([&] { session->setInt(daq, "/y", 2); }), "the acquisition broke");
}

TEST_F(Facade, ExecuteRestartsAModuleWhoseThreadWasAskedToStop) {
  init();
  auto const handle = session->sweep();
  auto& stub = *module(0);
  stub.requestStop();
  ASSERT_TRUE(stub.isStopRequested());
  session->execute(handle);
  EXPECT_FALSE(stub.isStopRequested());
  // The old thread is stopped before the new one starts, and the work is handed over only after
  // that.
  EXPECT_EQ(calls(0), (std::vector<std::string>{"start", "requestStop", "stop", "start", "execute"}));
  // The thread runs again: it takes work.
  EXPECT_EQ(stub.post([] {}).wait_for(testing::kPatience), std::future_status::ready);
}

TEST_F(Facade, AfterTerminateNoEarlierHandleIsFound) {
  init();
  std::vector<QXModuleHandle> const handles{session->sweep(), session->zoomFft(), session->awgModule()};
  EXPECT_TRUE(session->terminate());
  for (auto const h : handles) EXPECT_EQ(thrownMessage([&] { session->progress(h); }), kNoModule);
}

// A module call that waits (here inside the module) holds back neither the main session, nor the calls and the
// creations of other modules; a clear of its module waits for it, and the calls after the clear find no module.
TEST_F(Facade, AModuleCallThatWaitsHoldsBackNoOtherCall) {
  init();
  main().doubles["/dev1/demods/0/rate"] = 1674.0;
  auto const held = session->sweep();
  auto const other = session->scopeModule();
  // entered tells the test that the call has arrived inside the module; release lets it go on. No
  // sleep is needed to get the two threads into this position.
  std::promise<void> entered;
  std::promise<void> release;
  auto const released = release.get_future().share();
  module(0)->inside = [&](std::string const& what) {
    // Other events pass straight through. Otherwise the stop made by the clear would wait here too
    // and set the promise a second time, which throws.
    if (what != "finished") return;
    entered.set_value();
    released.wait();
  };
  auto call = std::async(std::launch::async, [&] { return session->finished(held); });
  entered.get_future().wait();

  EXPECT_EQ(session->getDouble("/dev1/demods/0/rate"), 1674.0);
  EXPECT_EQ(session->progress(other), 0.0);
  // Hides the fixture's member of the same name; here it is a module handle.
  auto const made = session->zoomFft();
  session->clear(made);
  // Runs in a thread of its own because it has to wait for the held call. On the test's thread it
  // would block before release is set.
  auto clear = std::async(std::launch::async, [&] { session->clear(held); });
  EXPECT_EQ(clear.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  EXPECT_FALSE(call.get());
  clear.get();
  // The stop comes after the held call has returned, so the module was not taken away beneath it.
  EXPECT_EQ(calls(0).back(), "stop");
  EXPECT_EQ(thrownMessage([&] { session->finished(held); }), kNoModule);
  EXPECT_EQ(registered(), 1u);
}

// Calls on modules from several threads while the caller's thread clears one module, makes another and
// disconnects: each call is answered or refused with the errors of an unknown handle, and nothing is used after
// it was released (the sanitizer's part).
TEST_F(Facade, ModuleCallsFromOtherThreadsMeetClearsAndDisconnects) {
  init();
  // A caller may meet either text: finished() and the listing fail in the lookup, setDouble() with
  // the text of the setters.
  std::set<std::string> const refusals{kNoModule,
                                       "Illegal module handle encountered in attempt to set parameter '/x'."};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<QXModuleHandle> const handles{session->sweep(), session->dataAcquisitionModule()};
    std::atomic<bool> done{false};
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int k = 0; k < 4; ++k) {
      // Four callers on two handles, so each module is used by two threads at once.
      auto const handle = handles[k % 2];
      // handle and k are copied because they end with the loop pass. done and refusals are used by
      // reference and outlive the threads, whose results are collected before the round ends.
      callers.push_back(std::async(std::launch::async, [&, handle, k] {
        std::vector<std::string> unexpected;
        while (!done.load()) {
          try {
            session->finished(handle);
            session->setDouble(handle, "/x", k);
            session->listNodes(handle, "/", 0);
            session->waitNotice(handle);
          } catch (Exception const& e) {
            // A refusal alone does not end the loop; the caller stops when the handle has left the
            // map or done is set. Other messages are collected and fail the test on its own
            // thread.
            if (!refusals.contains(e.what())) unexpected.emplace_back(e.what());
            // Gone for good: the handle names no module any more.
            if (!session->apiSessionState().moduleMap.contains(handle)) break;
          }
        }
        return unexpected;
      }));
    }
    // Races with the disconnect on purpose. If its module is released first, the clear finds none;
    // that is the one error accepted here.
    auto maker = std::async(std::launch::async, [&] {
      auto const made = session->zoomFft();
      try {
        session->clear(made);
      } catch (Exception const& e) {
        // Cleared by the disconnect first.
        EXPECT_EQ(std::string(e.what()), kNoModule);
      }
    });
    // The two handles go in different ways: the first by a clear, the second by the disconnect,
    // both while the callers are still running.
    session->clear(handles[0]);
    session->disconnect();
    // Set after the disconnect, so the callers keep going through the whole shutdown and not just
    // up to its start.
    done = true;
    maker.get();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), std::vector<std::string>{});
    session->terminate();
    EXPECT_EQ(registered(), 0u);
    // The next round makes modules again and needs the session connected.
    session->connect();
  }
}

// Raw caller vectors of each element type, as the module receives them.
TEST_F(Facade, VectorParametersAreConvertedByElementType) {
  init();
  auto const handle = session->sweep();
  auto& stub = *module(0);
  // bytes is what the caller hands over, and stored is the type the module should see. The two
  // types differ for ASCIIZ alone, which arrives as UINT8.
  struct Case {
    QXVectorElementType_enum type;
    std::vector<std::uint8_t> bytes;
    QXVectorElementType_enum stored;
    std::uint64_t count;
  };
  // Takes the array by reference, so sizeof gives the size of the whole array: 4 bytes for the two
  // 16-bit values and not the size of a pointer.
  auto bytesOf = [](auto const& values) {
    std::vector<std::uint8_t> out(sizeof values);
    std::memcpy(out.data(), &values, sizeof values);
    return out;
  };
  // 65535 and the 64-bit value with just its top bit set would not survive a detour through a
  // narrower or signed type unnoticed.
  std::uint16_t const u16[] = {1, 65535};
  std::uint64_t const u64[] = {1ull << 63};
  float const f[] = {0.5f, -2.0f, 3.0f};
  std::complex<double> const cd[] = {{1.0, -1.0}};
  for (auto const& c : std::vector<Case>{
           {QX_VECTOR_ELEMENT_TYPE_UINT8, {1, 2, 3}, QX_VECTOR_ELEMENT_TYPE_UINT8, 3},
           {QX_VECTOR_ELEMENT_TYPE_UINT16, bytesOf(u16), QX_VECTOR_ELEMENT_TYPE_UINT16, 2},
           {QX_VECTOR_ELEMENT_TYPE_UINT64, bytesOf(u64), QX_VECTOR_ELEMENT_TYPE_UINT64, 1},
           {QX_VECTOR_ELEMENT_TYPE_FLOAT, bytesOf(f), QX_VECTOR_ELEMENT_TYPE_FLOAT, 3},
           {QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, bytesOf(cd), QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1},
           {QX_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 'b', 'c', 'd'}, QX_VECTOR_ELEMENT_TYPE_UINT8, 4},
           {QX_VECTOR_ELEMENT_TYPE_DOUBLE, {}, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 0},
       }) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The last case passes null with a count of 0, which is allowed. Null is refused only when
    // elements are announced, as checked after the loop.
    session->setVector(handle, "/grid", c.bytes.empty() ? nullptr : c.bytes.data(), c.type, c.count);
    EXPECT_EQ(stub.vector.elementType, c.stored);
    EXPECT_EQ(stub.vector.getSize(), c.count);
    EXPECT_EQ(*stub.vector.vectorData(), c.bytes);
  }
  // Elements announced but no data to read them from.
  EXPECT_THROW(session->setVector(handle, "/grid", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 2),
               ApiNullPointerException);
  // With a 64-bit size_t, SIZE_MAX / 4 elements of 8 bytes come to about 2^65 bytes, more than the
  // type can hold. The size has to be refused before anything is read, since u16 holds 4 bytes.
  EXPECT_THROW(session->setVector(handle, "/grid", u16, QX_VECTOR_ELEMENT_TYPE_DOUBLE, SIZE_MAX / 4),
               ApiLengthException);
}

TEST_F(Facade, GetVectorCopiesOnlyIntoABufferThatHoldsIt) {
  init();
  auto const handle = session->sweep();
  std::vector<double> values(16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  module(0)->vector = CoreVectorData(values);

  std::vector<double> buffer(16, -1.0);
  // Counted in bytes, so there is room for one double where 16 are to be copied. count and type
  // start with wrong values to show that the call writes them.
  std::size_t length = 8;
  std::size_t count = 99;
  QXVectorElementType_enum type = QX_VECTOR_ELEMENT_TYPE_UINT8;
  try {
    session->getVector(handle, "/grid", buffer.data(), length, type, count);
    FAIL() << "copied";
  } catch (ApiLengthException const& e) {
    EXPECT_EQ(e.code(), make_error_code(QX_ERROR_LENGTH));
  }
  // A refused call reports what it would need: 16 doubles of 8 bytes are 128. A caller can use
  // that to get a larger buffer and ask again.
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, QX_VECTOR_ELEMENT_TYPE_DOUBLE);
  // Not even the one value that would have fitted was copied.
  EXPECT_EQ(buffer[0], -1.0);

  // 16 · 8 + 8 = 136 bytes, more than needed. After a copy that fits, the length stays as the
  // caller gave it, and count tells how much was written.
  length = buffer.size() * sizeof(double) + 8;
  session->getVector(handle, "/grid", buffer.data(), length, type, count);
  EXPECT_EQ(length, 136u);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(buffer, values);
  // The length would be enough, so the null buffer is the reason for this refusal.
  EXPECT_THROW(session->getVector(handle, "/grid", nullptr, length, type, count), ApiNullPointerException);
}

}  // namespace
}  // namespace tolva
