#pragma once

#include <string>

namespace tolva::testing {

enum class PrivateNetwork {
  // This process runs inside the namespace: run the test body.
  inside,
  // The body ran in a child process inside a namespace; its outcome has been
  // reported to this test.
  done,
  // No namespace can be made here.
  unavailable,
};

// Searches with the fixed discovery ports and every local interface must not
// reach a real network: the current test is run again, alone, in a child
// process inside a private user and network namespace whose only interface
// is the loopback interface.
PrivateNetwork runInPrivateNetwork();

}  // namespace tolva::testing

// Opening line of a test that must run inside a private network namespace.
#define TOLVA_IN_PRIVATE_NETWORK()                                                            \
  do {                                                                                        \
    auto const where = ::tolva::testing::runInPrivateNetwork();                               \
    if (where == ::tolva::testing::PrivateNetwork::unavailable) {                             \
      GTEST_SKIP() << "no private network namespace can be made here (unshare -rn failed)"; \
    }                                                                                         \
    if (where == ::tolva::testing::PrivateNetwork::done) {                                    \
      return;                                                                                 \
    }                                                                                         \
  } while (false)
