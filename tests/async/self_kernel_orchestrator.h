#pragma once

#include <kj/async.h>

#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva::testing {

// An orchestrator that answers the self-kernel query with 127.0.0.1:8004 and
// knows nothing else.
class SelfKernelOrchestrator final : public tolva_capnp::Orchestrator::Server {
 protected:
  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    auto kernel = context.getResults().initResult().initOk();
    kernel.setHost("127.0.0.1");
    kernel.setPort(8004);
    return kj::READY_NOW;
  }
};

}  // namespace tolva::testing
