// Costs of running work through the executors and of RPC round trips, beside a
// plain call and a bare kj promise round trip measured in the same run.

#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "async/any_executor.h"
#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "async/rpc_client.h"
#include "async/stream.h"
#include "async/thread_local_execution_context.h"
#include "async/thread_local_executor.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace {

using namespace tolva::kj_asio;

// The counter passes through DoNotOptimize and the function is never inlined, so the call and its
// increment both survive optimisation. The benchmarks that share this body then differ only in how
// they reach it.
__attribute__((noinline)) void noOp(int& counter) { benchmark::DoNotOptimize(++counter); }

void BM_PlainCall(benchmark::State& state) {
  int counter = 0;
  for (auto _ : state) {
    noOp(counter);
  }
}
BENCHMARK(BM_PlainCall)->Iterations(100000);

void BM_KjPromiseRoundTrip(benchmark::State& state) {
  auto context = ThreadLocalExecutionContext::getThreadLocal();
  int counter = 0;
  for (auto _ : state) {
    // evalLater queues the lambda on this thread's event loop, and wait turns the loop until it
    // has run. Capturing the counter by reference is therefore fine: it outlives the wait.
    kj::evalLater([&counter] { noOp(counter); }).wait(context->waitScope());
  }
}
BENCHMARK(BM_KjPromiseRoundTrip)->Iterations(100000);

void BM_AnyExecutorLocal(benchmark::State& state) {
  auto executor = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Deferred>());
  int counter = 0;
  for (auto _ : state) {
    executor.execute([&counter] { noOp(counter); });
  }
}
BENCHMARK(BM_AnyExecutorLocal)->Iterations(100000);

void BM_AnyExecutorLocalOperation(benchmark::State& state) {
  auto executor = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Immediate>());
  int counter = 0;
  for (auto _ : state) {
    // The functor returns a Hopefully built on a promise that already holds its value, so no time
    // goes into waiting for a result to arrive.
    auto result = executor.execute([&counter] {
      return Hopefully<int>(kj::Promise<tolva::utils::ts::ExceptionOr<int>>(++counter));
    });
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AnyExecutorLocalOperation)->Iterations(100000);

void BM_AnyExecutorDedicatedThread(benchmark::State& state) {
  auto executor =
      makeExecutor(RunInSeparateThread{spawnKjThread("capnp_conn", KjTerminatingExceptionHandler::instance())});
  int counter = 0;
  for (auto _ : state) {
    executor.execute([&counter] { noOp(counter); });
  }
}
// Wall time is used because the CPU time of this thread would leave out what the other thread
// does.
BENCHMARK(BM_AnyExecutorDedicatedThread)->Iterations(100000)->UseRealTime();

class SelfKernelOrchestrator final : public tolva_capnp::Orchestrator::Server {
 protected:
  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    context.getResults().initResult().initOk().setPort(8004);
    return kj::READY_NOW;
  }
};

void BM_RpcRoundTripOverLoopback(benchmark::State& state) {
  auto context = ThreadLocalExecutionContext::getThreadLocal();
  auto& waitScope = context->waitScope();
  // Port 0 lets the system pick a free port, which getPort then hands to connect.
  auto receiver = context->network().parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  // Both ends run on this one thread, so the accept is only started here. Waiting for it before
  // connecting would block forever.
  auto accepted = receiver->accept();
  auto stream =
      connect(context->network(), "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort())).wait(waitScope).unwrap();
  auto serverStream = accepted.wait(waitScope);
  // The server side borrows the stream by reference, so serverStream is declared first and
  // destroyed after it.
  capnp::TwoPartyClient server(*serverStream, kj::heap<SelfKernelOrchestrator>(), capnp::rpc::twoparty::Side::SERVER);
  RpcClient client(kj::mv(stream), capnp::ReaderOptions());
  auto orchestrator = client.getMain().castAs<tolva_capnp::Orchestrator>();
  for (auto _ : state) {
    // This wait also turns the loop that runs the server, so the time covers both ends of the
    // call.
    auto response = orchestrator.getSelfKernelInfoRequest().send().wait(waitScope);
    benchmark::DoNotOptimize(response.getResult().getOk().getPort());
  }
}
BENCHMARK(BM_RpcRoundTripOverLoopback)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
