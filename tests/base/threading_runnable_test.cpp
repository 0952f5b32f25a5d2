#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "base/logging/logger.h"
#include "base/threading/runnable.h"
#include "base/utils/scope_exit.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::threading {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Signals when the thread that touched it has ended: thread-local objects are
// destroyed after the thread's function has returned, so a test that waits for
// this outlives everything a detached loop thread still does with its locals.
struct ThreadEndSignal {
  std::shared_ptr<std::promise<void>> ended;
  ~ThreadEndSignal() {
    if (ended) ended->set_value();
  }
};
thread_local ThreadEndSignal threadEndSignal;

// A runnable whose hooks are given by the test.
class Probe : public Runnable {
 public:
  Probe(std::string name, ExceptionHandler& handler, std::chrono::milliseconds joinTimeout = tolva::testing::kPatience)
      : Runnable(std::move(name), handler, joinTimeout) {}

  std::function<void()> onPre = [] {};
  std::function<void()> onRun = [] { std::this_thread::sleep_for(1ms); };
  std::function<void()> onPost = [] {};
  std::atomic<int> pres{0};
  std::atomic<int> runs{0};
  std::atomic<int> posts{0};

 protected:
  void pre() override {
    ++pres;
    onPre();
  }
  void run() override {
    ++runs;
    onRun();
  }
  void post() override {
    ++posts;
    onPost();
  }
};

// Polls a condition that another thread makes true; the deadline only keeps
// a broken build from hanging.
template <class F>
::testing::AssertionResult eventually(F&& condition) {
  return tolva::testing::waitUntil("the probe's state", std::forward<F>(condition),
                                   [] { std::this_thread::sleep_for(1ms); });
}

TEST(Runnable, RunsPreRunPostAndRestartsAfterStop) {
  ExceptionCarrier carrier(16);
  auto probe = std::make_shared<Probe>("worker", carrier);
  EXPECT_FALSE(probe->isRunning());
  EXPECT_NO_THROW(probe->stop());  // never started: nothing to do, still startable

  probe->start();
  ASSERT_TRUE(eventually([&] { return probe->runs > 3; }));
  EXPECT_TRUE(probe->isRunning());
  probe->stop();
  EXPECT_FALSE(probe->isRunning());
  EXPECT_EQ(probe->pres, 1);
  EXPECT_EQ(probe->posts, 1);

  probe->start();
  ASSERT_TRUE(eventually([&] { return probe->pres == 2; }));
  probe->stop();
  EXPECT_EQ(probe->posts, 2);
  EXPECT_FALSE(probe->hasThrown());
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST(Runnable, StartNeedsSharedOwnership) {
  ExceptionCarrier carrier(1);
  Probe probe("loose", carrier);
  EXPECT_THROW(probe.start(), std::bad_weak_ptr);
}

TEST(Runnable, HookExceptionsReachTheHandlerWithoutPost) {
  struct Case {
    std::function<void()> fail;
    std::string expectedText;
  } const cases[] = {
      {[] { throw std::runtime_error("plain failure"); }, "plain failure"},
      {[] { BOOST_THROW_EXCEPTION(QXTimeoutException("slow device")); }, "slow device"},
      // An I/O failure reaches the API as a device failure with the original attached.
      {[] { BOOST_THROW_EXCEPTION(QXIOException("wire cut")); }, "wire cut"},
  };
  for (auto const& c : cases) {
    ExceptionCarrier carrier(16);
    auto probe = std::make_shared<Probe>("failing", carrier);
    probe->onRun = c.fail;
    probe->start();
    ASSERT_TRUE(eventually([&] { return !probe->isRunning(); }));
    EXPECT_TRUE(probe->hasThrown());
    EXPECT_TRUE(probe->isStopRequested());
    EXPECT_EQ(probe->posts, 0);
    EXPECT_EQ(probe->runs, 1);

    // The stop request of the failed loop blocks restarts until a stop completes.
    probe->start();
    EXPECT_EQ(probe->pres, 1);
    probe->stop();

    auto const exception = carrier.popException();
    ASSERT_TRUE(exception);
    try {
      std::rethrow_exception(exception);
    } catch (QXDeviceException const& e) {
      EXPECT_EQ(std::string(e.what()), c.expectedText);
      auto const* nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
      ASSERT_NE(nested, nullptr);
      EXPECT_THROW(boost::rethrow_exception(*nested), QXIOException);
    } catch (std::exception const& e) {
      EXPECT_EQ(std::string(e.what()), c.expectedText);
      EXPECT_EQ(dynamic_cast<QXIOException const*>(&e), nullptr);
    }

    probe->start();
    ASSERT_TRUE(eventually([&] { return probe->pres == 2; }));
    EXPECT_TRUE(probe->hasThrown());  // an earlier run's failure is still reported
    probe->stop();
  }
}

TEST(Runnable, TranslateRethrowReturningEndsTheLoopQuietly) {
  struct Quiet : Probe {
    using Probe::Probe;
    void translateRethrow(std::exception_ptr const&) override {}
  };
  ExceptionCarrier carrier(16);
  auto probe = std::make_shared<Quiet>("quiet", carrier);
  probe->onRun = [] { BOOST_THROW_EXCEPTION(QXTimeoutException("ignored")); };
  probe->start();
  ASSERT_TRUE(eventually([&] { return !probe->isRunning(); }));
  EXPECT_FALSE(probe->hasThrown());
  EXPECT_EQ(probe->posts, 0);
  EXPECT_EQ(carrier.popException(), nullptr);
  probe->stop();
}

TEST(Runnable, StopReportsALoopThatDoesNotReturnInTime) {
  ExceptionCarrier carrier(16);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto probe = std::make_shared<Probe>("stuck", carrier, 50ms);
  probe->onRun = [released] { released.wait(); };
  probe->start();
  ASSERT_TRUE(eventually([&] { return probe->runs == 1; }));

  std::string text;
  try {
    probe->stop();
  } catch (JoinTimeoutException const& e) {
    text = e.what();
  }
  EXPECT_THAT(text, StartsWith("Joining loop thread timed out for runner stuck with thread id "));
  EXPECT_THAT(text, EndsWith("."));
  EXPECT_EQ(text.find("timed out", 40), std::string::npos);  // one runner, one text
  EXPECT_TRUE(probe->isRunning());  // the thread goes on

  release.set_value();
  ASSERT_TRUE(eventually([&] { return !probe->isRunning(); }));
  EXPECT_NO_THROW(probe->stop());
}

TEST(Runnable, StopGathersTheTimeoutsOfChildren) {
  ExceptionCarrier carrier(16);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the children are stuck: the parent's own loop has all the time it needs to return.
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto stuckA = std::make_shared<Probe>("stuckA", carrier, 50ms);
  auto stuckB = std::make_shared<Probe>("stuckB", carrier, 50ms);
  stuckA->onRun = stuckB->onRun = [released] { released.wait(); };
  parent->start();
  parent->addStartChild(stuckA);
  parent->addStartChild(stuckB);
  ASSERT_TRUE(eventually([&] { return stuckA->runs == 1 && stuckB->runs == 1; }));

  std::string text;
  try {
    parent->stop();
  } catch (JoinTimeoutException const& e) {
    text = e.what();
  }
  EXPECT_THAT(text, HasSubstr("runner stuckA with thread id "));
  EXPECT_THAT(text, HasSubstr("runner stuckB with thread id "));
  EXPECT_THAT(text, Not(HasSubstr("runner parent")));
  EXPECT_EQ(parent->numChildren(), 0u);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return !stuckA->isRunning() && !stuckB->isRunning(); }));
}

// An owner that will not wait for a join's time-out (the exit of the process) waits for the loops of a
// runnable and of its descendants up to a deadline of its own, after a stop was asked for: a loop stuck in its
// hook keeps it false, even a grandchild's, whose parent forgot it at the request; once they have returned a
// stop joins at once.
TEST(Runnable, AwaitingTheLoopsTellsWhetherTheRunnableAndItsDescendantsReturned) {
  ExceptionCarrier carrier(16);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto child = std::make_shared<Probe>("child", carrier);
  auto grandChild = std::make_shared<Probe>("grandChild", carrier);
  grandChild->onRun = [released] { released.wait(); };
  parent->start();
  parent->addStartChild(child);
  child->addStartChild(grandChild);
  ASSERT_TRUE(eventually([&] { return grandChild->runs == 1; }));
  parent->requestStop();

  // The stuck grandchild is let go on every way out of this test.
  bool releasedYet = false;
  auto const letGo = [&] {
    if (!std::exchange(releasedYet, true)) release.set_value();
  };
  ScopeExit atEnd(letGo);
  EXPECT_FALSE(parent->awaitLoopsReturn(std::chrono::steady_clock::now() + 50ms));
  EXPECT_TRUE(grandChild->isRunning());
  letGo();
  EXPECT_TRUE(parent->awaitLoopsReturn(std::chrono::steady_clock::now() + tolva::testing::kPatience));
  EXPECT_FALSE(grandChild->isRunning());
  EXPECT_FALSE(child->isRunning());
  EXPECT_NO_THROW(parent->stop());
  // Never started: nothing to wait for.
  EXPECT_TRUE(std::make_shared<Probe>("idle", carrier)->awaitLoopsReturn(std::chrono::steady_clock::now()));
}

// Tells `ended` when the calling thread ends, after everything it did.
void tellAtThreadEnd(std::promise<void>& ended) {
  struct AtEnd {
    std::promise<void>* ended = nullptr;
    ~AtEnd() {
      if (ended != nullptr) ended->set_value();
    }
  };
  thread_local AtEnd atEnd;
  atEnd.ended = &ended;
}

TEST(Runnable, DestructorReportsChildrenThatDoNotJoin) {
  ExceptionCarrier carrier(16);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stuck = std::make_shared<Probe>("stuckChild", carrier, 50ms);
  stuck->onRun = [released] { released.wait(); };
  // The stuck child is let go on every way out of this test, a failed assertion included:
  // otherwise its thread never ends and the suite hangs.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } letGo{release};
  {
    testing::LogCapture capture;
    logging::setLogLevel(logging::Severity::trace);
    struct RestoreLevel {
      ~RestoreLevel() { logging::setLogLevel(logging::Severity::status); }
    } restoreLevel;
    auto parent = std::make_shared<Probe>("", carrier, 50ms);  // an empty name reads "Runnable"
    // Its thread logs the two lines as it ends: the capture stays until the thread has ended.
    std::promise<void> parentEnded;
    auto const ended = parentEnded.get_future();
    parent->onPre = [&parentEnded] { tellAtThreadEnd(parentEnded); };
    parent->start();
    parent->addStartChild(stuck);
    ASSERT_TRUE(eventually([&] { return stuck->runs == 1; }));
    parent.reset();  // its loop, now the last owner, ends and destroys it on its own thread
    // Other threads log at trace level too: wait for the two lines themselves, not for a count.
    auto const expected = ::testing::IsSupersetOf({"Runnable failed to join its children.", "Runnable exiting."});
    EXPECT_TRUE(eventually([&] { return ::testing::Matches(expected)(capture.messages()); }));
    EXPECT_THAT(capture.messages(), expected);
    EXPECT_EQ(ended.wait_for(tolva::testing::kPatience), std::future_status::ready);
  }
  letGo.now();
  ASSERT_TRUE(eventually([&] { return !stuck->isRunning(); }));
}

TEST(Runnable, ChildrenStartAndStopWithTheirParent) {
  ExceptionCarrier carrier(16);
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto child = std::make_shared<Probe>("child", carrier);
  auto grandChild = std::make_shared<Probe>("grandChild", carrier);
  child->addChild(grandChild);
  parent->addChild(child);
  EXPECT_FALSE(child->isRunning());
  EXPECT_EQ(parent->numChildren(), 1u);

  parent->start();
  ASSERT_TRUE(eventually([&] { return child->runs > 0 && grandChild->runs > 0; }));
  parent->addStartChild(child);  // already there and running: not started twice
  EXPECT_EQ(child->pres, 1);

  parent->stop();
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE(grandChild->isRunning());
  EXPECT_EQ(grandChild->posts, 1);
  EXPECT_EQ(parent->numChildren(), 0u);
  EXPECT_EQ(child->numChildren(), 0u);
}

TEST(Runnable, NoChildIsAddedWhileAStopIsRequested) {
  ExceptionCarrier carrier(16);
  auto parent = std::make_shared<Probe>("parent", carrier);
  parent->start();
  parent->requestStop();
  parent->addStartChild(std::make_shared<Probe>("late", carrier));
  EXPECT_EQ(parent->numChildren(), 0u);
  parent->stop();
  parent->addChild(std::make_shared<Probe>("afterStop", carrier));
  EXPECT_EQ(parent->numChildren(), 1u);
}

TEST(Runnable, AStopUnderWayRefusesChildrenAndMakesLaterStopsWaitForItsEnd) {
  ExceptionCarrier carrier(16);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> postEntered;
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto slow = std::make_shared<Probe>("slow", carrier);
  slow->onPost = [&, released] {
    postEntered.set_value();
    released.wait();
  };
  parent->addChild(slow);
  parent->start();
  ASSERT_TRUE(eventually([&] { return slow->runs > 0; }));

  auto first = std::async(std::launch::async, [&] { parent->stop(); });
  postEntered.get_future().wait();  // the stop is now waiting for the slow child

  auto late = std::make_shared<Probe>("late", carrier);
  parent->addStartChild(late);
  EXPECT_FALSE(late->isRunning());
  EXPECT_EQ(parent->children().count(late.get()), 0u);

  auto second = std::async(std::launch::async, [&] {
    parent->stop();
    return slow->posts.load();
  });
  release.set_value();
  first.get();
  EXPECT_EQ(second.get(), 1);  // returned only once the first stop had ended the child
  EXPECT_FALSE(slow->isRunning());
  EXPECT_EQ(parent->numChildren(), 0u);

  parent->addStartChild(late);  // open again
  EXPECT_TRUE(late->isRunning());
  parent->stop();
  EXPECT_FALSE(late->isRunning());
}

TEST(Runnable, ConcurrentStopsAndAdditionsLeaveNoChildRunningUnseen) {
  // Two stops at once once let the first to finish reopen the runnable while
  // the second was still to run: a child added then was started behind the
  // second stop, which timed out joining it and forgot it running.
  ExceptionCarrier carrier(64);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto parent = std::make_shared<Probe>("parent", carrier);
    parent->addChild(std::make_shared<Probe>("first", carrier));
    parent->start();

    std::latch startLine(4);
    std::atomic<int> stopsDone{0};
    auto stopper = [&] {
      startLine.arrive_and_wait();
      ScopeExit counted([&] { ++stopsDone; });
      parent->stop();
      return parent->isRunning();
    };
    // Offers children until both stops have returned, so that some arrive
    // while they run and some right after.
    std::vector<std::shared_ptr<Probe>> added;
    auto adder = [&] {
      startLine.arrive_and_wait();
      for (int i = 0; i < 10000 && stopsDone < 2; ++i) {
        auto child = std::make_shared<Probe>("added", carrier);
        parent->addStartChild(child);
        added.push_back(child);
      }
    };
    auto a = std::async(std::launch::async, stopper);
    auto b = std::async(std::launch::async, stopper);
    auto c = std::async(std::launch::async, adder);
    startLine.arrive_and_wait();
    EXPECT_FALSE(a.get());  // no join timed out, and the loop had ended
    EXPECT_FALSE(b.get());
    c.get();

    auto const children = parent->children();
    for (auto const& child : added) {
      if (child->isRunning()) {
        EXPECT_EQ(children.count(child.get()), 1u) << "a running child its parent does not know";
      }
    }
    parent->stop();
    for (auto const& child : added) {
      EXPECT_FALSE(child->isRunning());
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST(Runnable, AddingAChildFromTheConstructorFails) {
  struct Eager : Probe {
    Eager(ExceptionHandler& handler, std::shared_ptr<Runnable> const& child) : Probe("eager", handler) {
      addChild(child);
    }
  };
  ExceptionCarrier carrier(16);
  auto child = std::make_shared<Probe>("child", carrier);
  try {
    Eager eager(carrier, child);
    FAIL() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Attempt to add a child Runnable from parent's ctor");
  }
}

TEST(Runnable, RequestLoopStopLeavesChildrenRunning) {
  ExceptionCarrier carrier(16);
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto child = std::make_shared<Probe>("child", carrier);
  parent->addChild(child);
  parent->onPre = [&] { parent->requestLoopStop(); };
  parent->start();
  ASSERT_TRUE(eventually([&] { return !parent->isRunning(); }));
  EXPECT_EQ(parent->posts, 1);
  EXPECT_TRUE(child->isRunning());
  parent->stop();
  EXPECT_FALSE(child->isRunning());
}

TEST(Runnable, AHookMayStopItsOwnRunnable) {
  ExceptionCarrier carrier(16);
  auto probe = std::make_shared<Probe>("selfStopping", carrier);
  probe->onRun = [&] { probe->stop(); };
  probe->start();
  ASSERT_TRUE(eventually([&] { return !probe->isRunning(); }));
  EXPECT_EQ(probe->runs, 1);
  EXPECT_EQ(probe->posts, 1);
  EXPECT_FALSE(probe->hasThrown());
  probe->stop();
}

TEST(Runnable, ALoopThatIsTheLastOwnerEndsAndDestroysItsRunnable) {
  struct Orphan : Probe {
    using Probe::Probe;
    ~Orphan() override { destroyedOn.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id> destroyedOn;
  };
  ExceptionCarrier carrier(16);
  std::promise<std::thread::id> loopThread;
  auto orphan = std::make_shared<Orphan>("orphan", carrier);
  auto threadEnded = std::make_shared<std::promise<void>>();
  auto loopEnded = threadEnded->get_future();
  orphan->onPre = [&, threadEnded] {
    threadEndSignal.ended = threadEnded;
    loopThread.set_value(std::this_thread::get_id());
  };
  auto destroyed = orphan->destroyedOn.get_future();
  std::atomic<int> posts{0};
  orphan->onPost = [&] { ++posts; };
  auto loopId = loopThread.get_future();
  orphan->start();
  loopId.wait();
  orphan.reset();
  ASSERT_EQ(destroyed.wait_for(tolva::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), loopId.get());
  EXPECT_EQ(posts, 1);
  // The detached loop thread still finishes after the runnable is gone; the
  // carrier and the promises above must outlive it.
  EXPECT_EQ(loopEnded.wait_for(tolva::testing::kPatience), std::future_status::ready);
}

TEST(Runnable, ThreadNamesKeepTheFullNameForTheLog) {
  ExceptionCarrier carrier(16);
  std::string const name = "a-rather-long-thread-name";
  auto probe = std::make_shared<Probe>(name, carrier);
  std::promise<std::pair<std::string, std::string>> seen;
  probe->onPre = [&] {
    char osName[64] = {};
    pthread_getname_np(pthread_self(), osName, sizeof osName);
    std::string logName;
    auto const attributes = boost::log::core::get()->get_thread_attributes();
    if (auto it = attributes.find("ThreadName"); it != attributes.end()) {
      auto const value = it->second.get_value().extract<std::string>();
      if (value) logName = *value;
    }
    seen.set_value({osName, logName});
  };
  probe->start();
  auto const [osName, logName] = seen.get_future().get();
  probe->stop();
  EXPECT_EQ(osName, name.substr(0, 15));
  EXPECT_EQ(logName, name);
}

TEST(Runnable, PrintsItsStatus) {
  ExceptionCarrier carrier(16);
  auto parent = std::make_shared<Probe>("parent", carrier);
  parent->addChild(std::make_shared<Probe>("child", carrier));
  std::ostringstream out;
  parent->printChildren(out);
  EXPECT_EQ(out.str(),
            "-- Runnable Log Data Start --------------------------\n"
            "Runnable:       parent\n"
            "Children:       1\n"
            "Status:  Threw: false\n"
            "       Stopped: false\n"
            "       Running: false\n"
            "-- Runnable Log Data End   --------------------------\n"
            "-- Runnable Log Data Start --------------------------\n"
            "Runnable:       child\n"
            "Children:       0\n"
            "Status:  Threw: false\n"
            "       Stopped: false\n"
            "       Running: false\n"
            "-- Runnable Log Data End   --------------------------");
  EXPECT_FALSE(out.flags() & std::ios::boolalpha);
}

TEST(Runnable, PrioritiesAboveTheTableChangeNothing) {
  int policy = -1;
  sched_param before{};
  pthread_getschedparam(pthread_self(), &policy, &before);
  EXPECT_NO_THROW(Runnable::setPriorityOfCurrentThread(static_cast<Runnable::Priority>(3)));
  int after = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &after, &param);
  EXPECT_EQ(after, policy);
  EXPECT_NO_THROW(Runnable::setPriorityOfCurrentThread(Runnable::Priority::normal));
}

}  // namespace
}  // namespace tolva::threading
