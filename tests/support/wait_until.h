#pragma once

// Waiting for what a test asserts on: a test repeats a step (a poll, a look
// at the server) until what it needs is there, up to a deadline that an idle
// machine never comes near, never for what a fixed window brings. A loaded
// machine or the sanitizers slow everything; only a real fault should run
// into the deadline, and the failure then names what did not come.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace tolva::testing {

// How long a test waits for what comes at once on an idle machine.
inline constexpr std::chrono::seconds kPatience{60};

// Runs `step` until `done()` holds, `patience` at most; a failure names `what`
// and how many steps were taken. `done` is asked before the first step.
template <class Done, class Step>
::testing::AssertionResult waitUntil(std::string const& what, Done&& done, Step&& step,
                                     std::chrono::steady_clock::duration patience = kPatience) {
  auto const deadline = std::chrono::steady_clock::now() + patience;
  long steps = 0;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << "still waiting for " << what << " after "
             << std::chrono::duration_cast<std::chrono::seconds>(patience).count() << " s (" << steps << " steps)";
    }
    step();
    ++steps;
  }
  return ::testing::AssertionSuccess();
}

// The same for a condition another thread makes true: the step yields.
template <class Done>
::testing::AssertionResult waitUntil(std::string const& what, Done&& done) {
  return waitUntil(what, std::forward<Done>(done), [] { std::this_thread::yield(); });
}

}  // namespace tolva::testing
