// Modules behind their interface lock, the module factory hook, and the map
// that keeps each module with its own session under a handle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "base/threading/join_timeout_exception.h"
#include "session/module_map.h"
#include "module_stubs.h"
#include "session_fakes.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConnectionFactory;
using testing::ScopedModuleFactory;
using testing::StubModule;
using testing::StubModuleFactory;

std::string messageOf(std::function<void()> const& call) {
  try {
    call();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no exception";
}

// ---- the interface lock

struct ModuleInterface : ::testing::Test {
  // The session has to exist first, because the stub's constructor reaches through it to the
  // connection. No test here starts the module, so its operations run on the test's own thread.
  ModuleInterface() {
    auto fake = std::make_unique<testing::FakeConnection>();
    session = std::make_unique<ClientSession>("h", 1, std::move(fake), QX_API_VERSION_6);
    module = std::make_shared<StubModule>("m", carrier, *session, journal);
  }
  ~ModuleInterface() override { module->stop(); }

  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<testing::ModuleJournal> journal = std::make_shared<testing::ModuleJournal>();
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<StubModule> module;
};

// Each public call leads into one of the stub's overrides, which reports its name through `inside`
// while the call is still going on; the hook then probes the mutex from another thread.
TEST_F(ModuleInterface, EveryOperationHoldsTheLockForItsWholeCall) {
  std::vector<std::string> heldIn;
  std::vector<std::string> freeIn;
  // The name is cut at the first space, so "set a 1.500000" is filed as "set"; "execute" has no
  // space, find() gives npos and it stays whole.
  module->inside = [&](std::string const& op) {
    (module->apiMutexFreeForOthers() ? freeIn : heldIn).push_back(op.substr(0, op.find(' ')));
  };
  CoreNodeTree tree;
  std::string path;
  QXValueType_enum type{};
  std::size_t count = 0;
  std::uint64_t stamp = 0;
  module->execute();
  module->trigger();
  module->finish();
  module->finished();
  module->progress();
  module->timestamp(stamp);
  module->subscribe("a");
  module->unsubscribe("a");
  module->listNodes("a", 0);
  module->listNodesJson("a", 0);
  module->set("a", std::string("t"));
  module->set("a", std::int64_t{1});
  module->set("a", 1.5);
  module->set("a", std::complex<double>(1, 2));
  module->set("a", CoreVectorData(std::vector<double>{1.0}));
  module->getNodes("a");
  module->getInt("a");
  module->getDouble("a");
  module->getComplex("a");
  module->getString("a");
  module->getVector("a");
  module->save("f");
  module->saveNodes(tree, "f", FileFormatProperties{}, DeviceType{});
  module->readNodes(tree);
  module->readAndCache("a");
  module->selectNextNode(path, type, count);
  module->currentNode();
  // The stub reports the operation before it throws, so this call too lands in heldIn.
  EXPECT_THROW(module->moduleEventRepository(), Exception);

  EXPECT_THAT(freeIn, ElementsAre());
  // An empty freeIn alone would not show an operation that never reached the hook. The 27 calls
  // that return and the one that throws make 28.
  EXPECT_EQ(heldIn.size(), 28u);
  EXPECT_TRUE(module->apiMutexFreeForOthers());
}

TEST_F(ModuleInterface, ReentersOnItsOwnThreadAndUnlocksWhenAnOperationThrows) {
  int depth = 0;
  module->inside = [&](std::string const& op) {
    // progress() enters this same hook under its own name and passes it by, so the hook does not
    // recurse; `depth` would let a second finish() through without a throw.
    if (op == "finish" && depth++ == 0) {
      // An operation calling another public operation of its own module.
      module->progress();
      BOOST_THROW_EXCEPTION(Exception("finish failed"));
    }
  };
  EXPECT_EQ(messageOf([&] { module->finish(); }), "finish failed");
  EXPECT_TRUE(module->apiMutexFreeForOthers());
  module->inside = nullptr;
  module->trigger();
  // An operation is noted before its hook runs, so the outer finish precedes the nested progress,
  // and the throw takes no entry away.
  EXPECT_THAT(journal->snapshot(), ElementsAre("m finish", "m progress", "m trigger"));
}

// ---- the factory hook

TEST(ModuleFactoryHook, WithoutAFactoryEveryTypeIsUnknown) {
  installModuleFactory(nullptr);
  threading::ExceptionCarrier carrier(4);
  ClientSession session("h", 1, std::make_unique<testing::FakeConnection>(), QX_API_VERSION_6);
  EXPECT_EQ(messageOf([&] { makeModule(CoreModuleType::Scope, carrier, session, "", ""); }),
            "Unknown module type requested (11).");
  EXPECT_EQ(messageOf([&] { makeDeprecatedRecorderModule(carrier, session, 1.0, PollFlags::DEFAULT, "", ""); }),
            "Unknown module type requested (2).");
  // A name still means a type; creating it fails the same way.
  auto const type = getModuleType("sweep", ApiType::Python);
  EXPECT_EQ(messageOf([&] { makeModule(type, carrier, session, "", ""); }), "Unknown module type requested (0).");
}

// The creator may meet an installed factory, none, or a swap in progress. Each attempt must end in
// a module or a tolva Exception; anything else would escape the thread and end the program.
TEST(ModuleFactoryHook, ReplacingTheFactoryWhileModulesAreCreated) {
  threading::ExceptionCarrier carrier(4);
  std::atomic<bool> done = false;
  std::atomic<int> made = 0;
  std::thread creator([&] {
    ClientSession session("h", 1, std::make_unique<testing::FakeConnection>(), QX_API_VERSION_6);
    while (!done) {
      try {
        auto module = makeModule(CoreModuleType::Sweeper, carrier, session, "", "");
        module->stop();
        ++made;
      } catch (Exception const&) {
        // No factory installed at that moment.
      }
    }
  });
  // Even rounds install a fresh factory and odd ones remove it; round 199 is odd, so the loop ends
  // with none.
  for (int i = 0; i < 200; ++i) {
    installModuleFactory(i % 2 == 0 ? std::make_shared<StubModuleFactory>() : nullptr);
  }
  // With a factory left in place the creator is sure to succeed in the end, even if each earlier
  // attempt met none.
  installModuleFactory(std::make_shared<StubModuleFactory>());
  EXPECT_TRUE(testing::waitUntil("a module made with the factory in place", [&] { return made > 0; }));
  done = true;
  creator.join();
  installModuleFactory(nullptr);
}

// ---- the map

struct Map : ::testing::Test {
  Map() : installation(factory) {}

  // The shared vectors are picked up before the connection factory moves into the map. A second
  // call points them at the new map's records, while `factory` goes on counting over all maps.
  std::unique_ptr<detail::ModuleMap> makeMap(QXAPIVersion_enum level = QX_API_VERSION_6) {
    auto connections = std::make_unique<FakeConnectionFactory>();
    sessionStates = connections->states;
    configs = connections->configs;
    kinds = connections->kinds;
    return std::make_unique<detail::ModuleMap>("host", 8004, level, "session_0", std::move(connections));
  }
  // The result owns the module while it is held, so a test that expects destruction must drop it.
  // It is null once the module is gone, and at() throws for an index not yet reached.
  std::shared_ptr<StubModule> stub(std::size_t index) { return factory->made.at(index).lock(); }

  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<StubModuleFactory> factory = std::make_shared<StubModuleFactory>();
  ScopedModuleFactory installation;
  std::shared_ptr<std::vector<std::weak_ptr<testing::FakeConnection::State>>> sessionStates;
  std::shared_ptr<std::vector<AdditionalSessionConfig>> configs;
  std::shared_ptr<std::vector<DataServerKind>> kinds;
};

TEST_F(Map, CreatesEachModuleOnAConnectedSessionOfItsOwn) {
  auto map = makeMap();
  auto const first = map->makeModule(CoreModuleType::DataAcquisition);
  auto const second = map->makeDeprecatedRecorderModule(2.5, 0x9);

  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(&map->use(first)->module(), stub(0).get());
  // The handle is the address of the CoreModule base; the cast comes first because a base
  // subobject need not sit at the derived object's address.
  EXPECT_EQ(first, reinterpret_cast<std::uintptr_t>(static_cast<CoreModule*>(stub(0).get())));
  EXPECT_NE(stub(0)->session(), stub(1)->session());

  ASSERT_EQ(factory->requests.size(), 2u);
  for (auto const& request : factory->requests) {
    EXPECT_TRUE(request.sessionConnected);
    EXPECT_EQ(request.saveDirectory, "");
    EXPECT_EQ(request.sessionDirectory, "session_0");
    EXPECT_EQ(request.sessionLevel, QX_API_VERSION_6);
  }
  EXPECT_EQ(factory->requests[0].type, CoreModuleType::DataAcquisition);
  EXPECT_EQ(factory->requests[1].type, CoreModuleType::Recorder);
  EXPECT_EQ(factory->requests[1].duration, 2.5);
  EXPECT_EQ(factory->requests[1].flags, PollFlags(0x9));
  for (auto const& config : *configs) EXPECT_EQ(config.reportStreamingError, ReportStreamingError::yes);
  EXPECT_THAT(*kinds, ElementsAre(DataServerKind::automatic, DataServerKind::automatic));
}

// Each pair is the level asked for and the level used: 0 is raised to 1, while 1 and 5 stay. The
// same floor holds for makeSession(), not only for sessions made with a module.
TEST_F(Map, ModuleSessionsRunAtLevelOneAtLeast) {
  for (auto [asked, used] : {std::pair{QX_API_VERSION_0, QX_API_VERSION_1}, std::pair{QX_API_VERSION_1, QX_API_VERSION_1},
                             std::pair{QX_API_VERSION_5, QX_API_VERSION_5}}) {
    auto map = makeMap(asked);
    map->makeModule(CoreModuleType::Sweeper);
    EXPECT_EQ(factory->requests.back().sessionLevel, used) << asked;
    EXPECT_EQ(map->makeSession()->apiLevel(), used) << asked;
  }
}

TEST_F(Map, FailuresRegisterNothingAndReleaseTheSession) {
  auto map = makeMap();
  // This failure comes from the factory, after the map has made a session. So one connection state
  // was recorded, and it must have expired because the map let go of the session.
  factory->failure = [] { BOOST_THROW_EXCEPTION(Exception("Unknown module type requested (99).")); };
  EXPECT_EQ(messageOf([&] { map->makeModule(CoreModuleType(99)); }), "Unknown module type requested (99).");
  EXPECT_EQ(map->size(), 0u);
  ASSERT_EQ(sessionStates->size(), 1u);
  EXPECT_TRUE(sessionStates->at(0).expired());

  // An unreachable server: the factory is never asked.
  factory->failure = nullptr;
  // `factory` still holds the request of the failed creation above, so the later count is compared
  // with this value and not with zero.
  auto const asked = factory->requests.size();
  auto connections = std::make_unique<FakeConnectionFactory>();
  connections->connectFailure = [] { BOOST_THROW_EXCEPTION(Exception("refused")); };
  detail::ModuleMap unreachable("host", 1, QX_API_VERSION_6, "", std::move(connections));
  EXPECT_THAT(messageOf([&] { unreachable.makeModule(CoreModuleType::Sweeper); }), HasSubstr("host"));
  EXPECT_EQ(unreachable.size(), 0u);
  EXPECT_EQ(factory->requests.size(), asked);

  // No factory installed: the hook's own message.
  installModuleFactory(nullptr);
  EXPECT_EQ(messageOf([&] { map->makeModule(CoreModuleType::Awg); }), "Unknown module type requested (8).");
  EXPECT_EQ(map->size(), 0u);
}

TEST_F(Map, EraseStopsAndReleasesOneModuleWithItsSession) {
  auto map = makeMap();
  auto const kept = map->makeModule(CoreModuleType::Sweeper);
  auto const gone = map->makeModule(CoreModuleType::Scope);
  std::weak_ptr<StubModule> goneModule = stub(1);

  map->erase(gone);
  EXPECT_THAT(factory->journal->snapshot(), Contains("m1 stop"));
  EXPECT_TRUE(goneModule.expired());
  EXPECT_TRUE(sessionStates->at(1).expired());
  EXPECT_FALSE(factory->journal->destroyedAfterSession);
  EXPECT_FALSE(map->contains(gone));

  // Unknown handles, the same handle twice and 0 change nothing.
  for (auto handle : {gone, detail::ModuleMap::Handle{0}, kept + 1}) map->erase(handle);
  EXPECT_EQ(map->size(), 1u);
  EXPECT_TRUE(map->contains(kept));
  EXPECT_FALSE(sessionStates->at(0).expired());
}

TEST_F(Map, EraseOfAModuleThatDoesNotStopKeepsIt) {
  auto map = makeMap();
  auto const handle = map->makeModule(CoreModuleType::Sweeper);
  // The stub throws after its real stop has returned, so only the report of a timeout is
  // simulated. erase() passes it on and must leave module, handle and session together in the map.
  stub(0)->stopTimesOut = true;
  EXPECT_THROW(map->erase(handle), threading::JoinTimeoutException);
  EXPECT_TRUE(map->contains(handle));
  EXPECT_FALSE(sessionStates->at(0).expired());
  // Reset so that the map's destruction stops the module normally; with the timeout still set, the
  // map would let the session outlive it.
  stub(0)->stopTimesOut = false;
}

TEST_F(Map, ClearStopsEveryModuleAndForgetsEveryHandle) {
  auto map = makeMap();
  std::vector<detail::ModuleMap::Handle> handles;
  for (auto type : {CoreModuleType::Sweeper, CoreModuleType::Scope, CoreModuleType::Impedance}) {
    handles.push_back(map->makeModule(type));
  }
  // A module that will not stop: every module is still asked, nothing is
  // released.
  stub(1)->stopTimesOut = true;
  // The timeout of one module holds back all three: m0 and m2 stop, yet their handles stay until a
  // clear() succeeds.
  EXPECT_THROW(map->clear(), threading::JoinTimeoutException);
  EXPECT_EQ(map->size(), 3u);
  // Read before the second clear(), whose stops would otherwise supply the same entries.
  auto const journal = factory->journal->snapshot();
  for (auto const* name : {"m0 stop", "m1 stop", "m2 stop"}) EXPECT_THAT(journal, Contains(name));

  stub(1)->stopTimesOut = false;
  map->clear();
  EXPECT_EQ(map->size(), 0u);
  for (auto handle : handles) EXPECT_FALSE(map->contains(handle));
  for (auto const& state : *sessionStates) EXPECT_TRUE(state.expired());
  for (auto const& made : factory->made) EXPECT_TRUE(made.expired());
  EXPECT_FALSE(factory->journal->destroyedAfterSession);
}

TEST_F(Map, DestroyingAMapWithModulesReleasesThemBeforeTheirSessions) {
  auto map = makeMap();
  map->makeModule(CoreModuleType::Sweeper);
  map->makeModule(CoreModuleType::Scope);
  map.reset();
  auto const journal = factory->journal->snapshot();
  EXPECT_THAT(journal, Contains("m0 stop"));
  EXPECT_THAT(journal, Contains("m1 stop"));
  for (auto const& made : factory->made) EXPECT_TRUE(made.expired());
  for (auto const& state : *sessionStates) EXPECT_TRUE(state.expired());
  EXPECT_FALSE(factory->journal->destroyedAfterSession);
}

TEST_F(Map, DestroyingAMapLogsAStopThatTimesOutAndKeepsThatModulesSession) {
  testing::LogCapture log;
  auto map = makeMap();
  map->makeModule(CoreModuleType::Sweeper);
  map->makeModule(CoreModuleType::Scope);
  auto stuck = stub(1);
  stuck->stopTimesOut = true;
  // The session and the carrier the module may still be using must survive
  // the map: taking them back here frees them once, which the sanitizers check.
  std::unique_ptr<ClientSession> reclaimed(stuck->session());
  std::unique_ptr<threading::ExceptionCarrier> reclaimedCarrier(stuck->carrier());
  stuck.reset();
  // The timeout thrown by stop() must not leave the destructor: destructors are noexcept by
  // default, so that would end the program.
  EXPECT_NO_THROW(map.reset());

  EXPECT_TRUE(sessionStates->at(0).expired());
  EXPECT_FALSE(sessionStates->at(1).expired());
  bool logged = false;
  for (auto const& record : log.records()) {
    if (record.severity == logging::Severity::error && record.message.find("ModuleMap dtor") != std::string::npos &&
        record.message.find("join timed out for m1") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(Map, AHandleMayComeBackForANewModuleAtTheSameAddress) {
  auto map = makeMap();
  auto const handle = map->makeModule(CoreModuleType::Sweeper);
  // Holding the module keeps its memory in use, so the second creation can return the very same
  // address.
  auto module = stub(0);
  map->erase(handle);
  // The stub took its weak view of the session when it was constructed, so it still watches the
  // first session, already gone; destroyedAfterSession tells nothing in this test.
  factory->reuse = std::move(module);
  EXPECT_EQ(map->makeModule(CoreModuleType::Sweeper), handle);
  EXPECT_TRUE(map->contains(handle));
  // The second creation's session is the one kept.
  EXPECT_TRUE(sessionStates->at(0).expired());
  EXPECT_FALSE(sessionStates->at(1).expired());
  map->erase(handle);
  EXPECT_TRUE(sessionStates->at(1).expired());
  EXPECT_EQ(map->size(), 0u);
}

// Threads that use the module one call after another, without pause: a
// removal waits for the calls in flight and returns while they go on; the
// calls after it find no module.
TEST_F(Map, RemovalsReturnWhileOtherThreadsKeepUsingTheModule) {
  constexpr int kCallers = 8;
  for (bool const whole : {false, true}) {
    SCOPED_TRACE(whole ? "clear" : "erase");
    auto map = makeMap();
    auto const handle = map->makeModule(CoreModuleType::DataAcquisition);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (!done.load()) {
          // `used` lives to the end of the if statement, so the call counts as in flight while
          // name() is read; a null result means that the handle is no longer known.
          if (auto const used = map->use(handle)) {
            static_cast<void>(used->module().name());
            ++answered;
          } else {
            ++refused;
          }
        }
      });
    }
    // The count is a sum over the threads, 10 * 8 = 80 answered calls, so the removal starts under
    // load.
    EXPECT_TRUE(testing::waitUntil(
        "calls of every caller", [&] { return answered.load() >= 10 * kCallers; }, [] { std::this_thread::yield(); }));
    auto removal = std::async(std::launch::async, [&] {
      if (whole) {
        map->clear();
      } else {
        map->erase(handle);
      }
      // True if the callers were still running when the removal came back; `done` is set further
      // down, once the wait for the removal is over.
      return !done.load();
    });
    bool const returned = removal.wait_for(testing::kPatience) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the removal waited for calls that began after it";
    if (returned) {
      EXPECT_TRUE(removal.get()) << "the callers had stopped";
      EXPECT_TRUE(testing::waitUntil(
          "refused calls", [&] { return refused.load() >= kCallers; }, [] { std::this_thread::yield(); }));
    }
    // This order also frees a stuck removal: the callers end, no call is left in flight, and only
    // then is the removal waited for. contains() is asked when nothing changes the map any more.
    done = true;
    for (auto& caller : callers) caller.join();
    if (!returned) removal.wait();
    EXPECT_FALSE(map->contains(handle));
  }
}

}  // namespace
}  // namespace tolva
