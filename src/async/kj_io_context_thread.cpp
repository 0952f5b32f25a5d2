#include "async/kj_io_context_thread.h"

#include <exception>
#include <string>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva::kj_asio {

namespace {
// Ready events the loop runs in a row before it looks for I/O and for work
// from other threads.
constexpr unsigned kBusyPollInterval = 4;
}  // namespace

KjIoContextThread::ContextInterface::ContextInterface(kj::Own<kj::Executor const> executor, IoProvider* ioProvider,
                                                      std::shared_ptr<LoopInbox> inbox)
    : executor(kj::mv(executor)), ioProvider(ioProvider), inbox(std::move(inbox)) {}

KjIoContextThread::ContextInterface::ContextInterface(ContextInterface const& other)
    : executor((*other.executor)->addRef()), ioProvider(other.ioProvider), inbox(other.inbox) {}

KjIoContextThread::ExecutionContext::ExecutionContext()
    : context_(ThreadLocalExecutionContext::getThreadLocal()), mainPromise_(kj::Promise<void>(kj::READY_NOW)) {}

KjIoContextThread::ExecutionContext::~ExecutionContext() {
  // The main promise may refer to the loop, so it goes before the context.
  *mainPromise_ = nullptr;
}

kj::Network& KjIoContextThread::ExecutionContext::network() { return (*context_)->network(); }
kj::Timer& KjIoContextThread::ExecutionContext::timer() { return (*context_)->timer(); }
kj::Own<kj::AsyncIoStream> KjIoContextThread::ExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return (*context_)->wrapSocketFd(kj::mv(fd));
}

void KjIoContextThread::ExecutionContext::setMainPromise(kj::Promise<void>&& promise) {
  *mainPromise_ = kj::mv(promise);
}

std::optional<kj::Exception> KjIoContextThread::ExecutionContext::runOnce() {
  // A loop kept busy (a stream that arrives as fast as it is read) would run
  // its ready events only, and work handed over by other threads (a poll
  // taking the next queued value) would wait until the stream pauses.
  (*context_)->waitScope().setBusyPollInterval(kBusyPollInterval);
  // The rejection becomes a value, so that only exceptions thrown out of the
  // loop's own turns leave by exception.
  return kj::mv(*mainPromise_)
      .then([]() -> std::optional<kj::Exception> { return std::nullopt; },
            [](kj::Exception&& e) -> std::optional<kj::Exception> { return kj::mv(e); })
      .wait((*context_)->waitScope());
}

KjIoContextThread::KjIoContextThread(std::string name, threading::ExceptionHandler& handler,
                                     bool propagateLaunchFailure)
    : Runnable(std::move(name), handler, joinTimeout),
      propagateLaunchFailure_(propagateLaunchFailure),
      startup_(utils::makePromiseAndFulfiller<ContextInterface>()) {}

KjIoContextThread::~KjIoContextThread() = default;

KjIoContextThread::ContextInterface& KjIoContextThread::waitStartup() { return startup_.promise.get(); }

kj::Promise<void> KjIoContextThread::onStartup() {
  return published_.get().then([](ContextInterface&&) {});
}

kj::Network& KjIoContextThread::network() { return waitStartup().ioProvider->network(); }
kj::Timer& KjIoContextThread::timer() { return waitStartup().ioProvider->timer(); }
kj::Own<kj::AsyncIoStream> KjIoContextThread::wrapSocketFd(kj::AutoCloseFd fd) {
  return waitStartup().ioProvider->wrapSocketFd(kj::mv(fd));
}

void KjIoContextThread::requestStop() {
  Runnable::requestStop();
  stopSignal_.fulfill();
}

void KjIoContextThread::stop() {
  Runnable::requestStop();
  stopSignal_.fulfill();
  Runnable::stop();
}

std::optional<kj::Exception> KjIoContextThread::runOnce() {
  auto context = makeExecutionContext();
  auto failure = context->runOnce();
  context.reset();
  return failure;
}

void KjIoContextThread::run() {
  if (auto failure = runOnce()) {
    BOOST_THROW_EXCEPTION(Exception(failure->getDescription().cStr()));
  }
}

kj::Promise<AnyMovable> KjIoContextThread::doLaunchIo(IoProvider&) { return AnyMovable(); }

kj::Promise<AnyMovable> KjIoContextThread::launchIo(IoProvider& provider, std::shared_ptr<LoopInbox> const& inbox) {
  return doLaunchIo(provider)
      .then(
          [this, &provider, inbox](AnyMovable&& launched) {
            published_.set(ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider, inbox));
            startup_.fulfiller.fulfill(ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider, inbox));
            return kj::mv(launched);
          },
          [this](kj::Exception&& e) -> AnyMovable {
            published_.reject(kj::cp(e));
            startup_.fulfiller.reject(Exception(e.getDescription().cStr()));
            kj::throwFatalException(kj::mv(e));
          })
      .eagerlyEvaluate(nullptr);
}

std::unique_ptr<KjIoContextThread::ExecutionContext> KjIoContextThread::makeExecutionContext() {
  auto context = std::make_unique<ExecutionContext>();
  auto inbox = std::make_shared<LoopInbox>();
  // Served as long as the loop runs; the inbox outlives the serving. Serving
  // that failed would leave every caller waiting: only a bug of ours does it.
  auto serving = inbox->serve().attach(std::shared_ptr<LoopInbox>(inbox)).eagerlyEvaluate([](kj::Exception&& e) {
    kj::throwFatalException(kj::mv(e));
  });
  auto launched = launchIo(*context, inbox);
  if (!propagateLaunchFailure_) {
    launched = launched.catch_([](kj::Exception&& e) {
      TOLVA_LOG(debug) << "Process launch failed. Exception will not be propagated further. Failure description: "
                       << e.getDescription().cStr();
      return AnyMovable();
    });
  }
  // The launch result lives until the stop signal; a stop asked for before the
  // loop started ends the main promise as soon as the launch is done.
  auto stopped = stopSignal_.wait();
  context->setMainPromise(launched
                              .then([stopped = kj::mv(stopped)](AnyMovable&& result) mutable {
                                return kj::mv(stopped).attach(kj::mv(result));
                              })
                              .attach(kj::mv(serving)));
  return context;
}

KjTerminatingExceptionHandler& KjTerminatingExceptionHandler::instance() {
  static KjTerminatingExceptionHandler handler;
  return handler;
}

void KjTerminatingExceptionHandler::doHandleException(std::exception_ptr const& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (kj::Exception const& e) {
    TOLVA_LOG(fatal) << "A fatal exception escaped from the kj context thread: " << e.getDescription().cStr();
  } catch (...) {
    TOLVA_LOG(fatal) << "A fatal unknown exception escaped from the kj context thread.";
  }
  std::terminate();
}

threading::SharedRunnable<KjIoContextThread> spawnKjThread(std::string const& name,
                                                           threading::ExceptionHandler& handler) {
  auto thread = std::make_shared<KjIoContextThread>(name, handler, true);
  threading::SharedRunnable<KjIoContextThread> shared(thread);
  thread->start();
  try {
    thread->waitStartup();
  } catch (...) {
    shared.reset();  // stops and joins the thread
    throw;
  }
  return shared;
}

}  // namespace tolva::kj_asio
