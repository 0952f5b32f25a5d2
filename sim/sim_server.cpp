/*
 * Binds the listeners of a simulated data server and serves their connections on one kj event-loop
 * thread. start() launches the thread, whose Loop::run() sets up the event loop, binds the ports,
 * hands them back through a promise and then waits for stop(). An accepted socket gets a
 * SimConnection with its planned fault, then its greeting, then its protocol's session, held as a
 * task until it ends. Calls from other threads reach the core through runOnLoop(), which holds
 * control_ shared while start() and stop() hold it exclusively, so the loop stays in place during
 * a call.
 */
#include "sim/sim_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>

#include <boost/json.hpp>
#include <kj/debug.h>
#include <kj/io.h>

#include "base/logging/log_record.h"
#include "sim/binmsg/binmsg_server.h"
#include "sim/connection.h"
#include "sim/greeting.h"
#include "sim/kernel/kernel_server.h"
#include "sim/orchestrator/orchestrator_server.h"

namespace tolva::sim {

namespace {
// The period of the real-time clock's steps.
constexpr auto kStepPeriod = 5 * kj::MILLISECONDS;
}  // namespace

std::uint16_t SimPorts::kernel(std::string const& scope) const {
  for (auto const& [name, port] : kernels) {
    if (name == scope) return port;
  }
  return 0;
}

// The keys come out in the order they are set here, because boost::json::object keeps insertion
// order.
std::string SimPorts::toJson() const {
  boost::json::object kernelObject;
  for (auto const& [name, port] : kernels) kernelObject[name] = port;
  boost::json::object out;
  out["binmsg"] = binmsg;
  out["kernels"] = std::move(kernelObject);
  if (orchestrator != 0) out["orchestrator"] = orchestrator;
  return boost::json::serialize(out);
}

// Everything that lives on the loop thread.
class SimServer::Loop final : public kj::TaskSet::ErrorHandler, public KernelDirectory {
 public:
  explicit Loop(SimCore& core) : core_(core) {}

  void run(std::promise<SimPorts>& ready) {
    bool published = false;
    try {
      auto io = kj::setupAsyncIo();
      // Connections and listeners end here, on their own thread and while the event loop they are registered
      // with is still there, whether the loop was stopped or could not start (a port taken).
      KJ_DEFER({
        tasks_ = nullptr;
        receivers_.clear();
        executor_ = nullptr;
      });
      lowLevel_ = io.lowLevelProvider.get();
      executor_ = &kj::getCurrentThreadExecutor();
      tasks_ = kj::heap<kj::TaskSet>(*this);
      auto const& options = core_.options();
      SimPorts ports;
      ports.binmsg = listen(io, options.listenAddress, options.binmsgPort, "binmsg", Protocol::binmsg);
      std::uint16_t next = options.kernelPort;
      for (auto const& scope : core_.listeners()) {
        // These two names are bound separately with their own port options, and a skipped scope
        // uses up no kernel port number.
        if (scope == "binmsg" || scope == "orchestrator") continue;
        ports.kernels.emplace_back(scope, listen(io, options.listenAddress, next, scope, Protocol::kernel));
        // A first port of 41002 gives the scopes 41002, 41003 and so on; 0 stays 0, so the system
        // picks a port for each scope.
        if (next != 0) ++next;
      }
      if (options.orchestrator.front != Front::none) {
        ports.orchestrator = listen(io, options.listenAddress, options.orchestrator.port, "orchestrator",
                                    Protocol::orchestrator);
      }
      ports_ = ports;
      // Stored after binding, because a configured port of 0 becomes a real number only then.
      core_.store().set("/qx/config/port", static_cast<std::int64_t>(ports.binmsg), true);
      if (options.realTime) {
        started_ = std::chrono::steady_clock::now();
        auto& timer = io.provider->getTimer();
        tasks_->add(tick(timer, timer.now() + kStepPeriod));
      }
      // The fulfiller must be in place before the ports are published: from then on start() can
      // return and stop() can call requestStop().
      auto stop = kj::newPromiseAndFulfiller<void>();
      stopFulfiller_ = kj::mv(stop.fulfiller);
      ready.set_value(ports);
      published = true;
      // Drives the event loop on this thread: accepts, sessions, clock steps and calls sent
      // through the executor run inside this wait.
      stop.promise.wait(io.waitScope);
    } catch (kj::Exception const& e) {
      // A kj exception must end on the thread that threw it: what goes to the starting thread is its text.
      fail(ready, published, std::make_exception_ptr(std::runtime_error(e.getDescription().cStr())));
    } catch (...) {
      fail(ready, published, std::current_exception());
    }
  }

  // The starting thread learns why the loop could not start; a loop that ran is only logged.
  static void fail(std::promise<SimPorts>& ready, bool published, std::exception_ptr failure) {
    // Once the ports are published, start() may have returned and its promise may be gone, so
    // `ready` must not be touched after that.
    if (!published) {
      ready.set_exception(std::move(failure));
    } else {
      TOLVA_LOG(error) << "qxsim: the event loop failed";
    }
  }

  // Null until run() has set up the event loop and again after its teardown, which is how stop()
  // and runOnLoop() recognise a loop that has ended by itself.
  kj::Executor const* executor() const { return executor_; }
  kj::LowLevelAsyncIoProvider& lowLevel() { return *lowLevel_; }
  // Must run on the loop thread, since a plain kj fulfiller belongs to the event loop that made
  // it. It merely ends the wait in run(); the teardown happens there.
  void requestStop() { stopFulfiller_->fulfill(); }

  // Starts a session and returns without waiting for it. `greet` is false for sockets that were
  // upgraded elsewhere, which also take their fault through the call for connections without a
  // greeting.
  void serve(std::string const& listener, Protocol protocol, kj::Own<kj::AsyncIoStream> stream, bool greet) {
    auto& plan = core_.faultPlan(listener);
    auto fault = greet ? plan.takeNext() : plan.takeNextWithoutGreeting();
    auto connection = kj::heap<SimConnection>(core_, ++connections_, listener, protocol, kj::mv(fault), kj::mv(stream));
    // The connection lives on the heap, so this reference stays good when its owner is moved into
    // the task below.
    auto& c = *connection;
    auto session = greet ? greetAndServe(c) : serveProtocol(c);
    // Whichever ends first, the session or whenClosed(), cancels the other, so closing the
    // connection also ends a session that is still waiting for input. The connection is attached
    // last because both the session and the error handler use it.
    tasks_->add(session.exclusiveJoin(c.whenClosed())
                    .then([] {},
                          [&c](kj::Exception&& e) {
                            TOLVA_LOG(debug) << "qxsim: connection " << c.id() << " (" << c.listener()
                                             << ") ended: " << e.getDescription().cStr();
                          })
                    .attach(kj::mv(connection)));
  }

  // Session errors are already handled in serve(); what arrives here is the failure of another
  // task, such as an accept loop or a clock step. The remaining tasks go on.
  void taskFailed(kj::Exception&& exception) override {
    TOLVA_LOG(debug) << "qxsim: " << exception.getDescription().cStr();
  }

  std::uint16_t kernelPort(std::string const& scope) const override { return ports_.kernel(scope); }
  std::uint16_t binmsgPort() const override { return ports_.binmsg; }

  // The socket stays the orchestrator connection's; the new connection reads
  // and writes through it.
  kj::Promise<void> handOver(SimConnection& from, std::string const& listener) override {
    auto const protocol = listener == "binmsg" ? Protocol::binmsg : Protocol::kernel;
    // The null disposer makes this a borrowed stream: dropping it closes nothing, so `from` must
    // outlive the returned promise.
    kj::Own<kj::AsyncIoStream> stream(&from.stream(), kj::NullDisposer::instance);
    auto connection = kj::heap<SimConnection>(core_, ++connections_, listener, protocol,
                                              core_.faultPlan(listener).takeNextWithoutGreeting(), kj::mv(stream));
    auto& c = *connection;
    // The session is returned, not added to tasks_: the caller's promise owns it, a failure goes
    // to the caller, and dropping the promise ends the session.
    return serveProtocol(c).exclusiveJoin(c.whenClosed()).attach(kj::mv(connection));
  }

 private:
  std::uint16_t listen(kj::AsyncIoContext& io, std::string const& address, std::uint16_t port,
                       std::string const& listener, Protocol protocol) {
    // A blocking wait() is allowed here because run() calls this directly; kj forbids it inside an
    // event callback.
    auto addr = io.provider->getNetwork().parseAddress(address.c_str(), port).wait(io.waitScope);
    auto receiver = addr->listen();
    // Asks the receiver for its port, since with port 0 the requested number says nothing about
    // the one bound.
    auto const bound = static_cast<std::uint16_t>(receiver->getPort());
    // The accept loop keeps a reference to the receiver. Moving the owner into receivers_ leaves
    // the object where it is, and the teardown drops the tasks before the receivers.
    tasks_->add(acceptLoop(*receiver, listener, protocol));
    receivers_.push_back(kj::mv(receiver));
    return bound;
  }

  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver, std::string listener, Protocol protocol) {
    return receiver.accept().then([this, &receiver, listener, protocol](kj::Own<kj::AsyncIoStream> stream) {
      // serve() only queues the session, so the next accept starts at once and a slow client does
      // not hold up new ones.
      serve(listener, protocol, kj::mv(stream), true);
      return acceptLoop(receiver, listener, protocol);
    });
  }

  // Steps at a fixed cadence: a step that took longer than the period is
  // followed at once (after the loop's pending I/O), not a whole period later.
  kj::Promise<void> tick(kj::Timer& timer, kj::TimePoint due) {
    return timer.atTime(due).then([this, &timer, due] {
      // The clock is moved to the absolute time since the start, not by one period, so a late step
      // makes up for the time missed and errors do not add up.
      std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - started_;
      core_.advanceToSeconds(elapsed.count());
      // With a step due at 100 ms, a timer reading of 102 ms makes the next one due at 105 ms,
      // while a reading of 112 ms makes it due at 112 ms; missed steps are not repeated.
      return tick(timer, std::max(due + kStepPeriod, timer.now()));
    });
  }

  // Takes the bytes by value and attaches a copy to the write, because kj needs the buffer to stay
  // valid until the write is done. The connection must outlive the promise.
  static kj::Promise<void> send(SimConnection& c, std::vector<std::uint8_t> bytes) {
    auto array = kj::heapArray<kj::byte>(bytes.size());
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(array.begin(), bytes.data(), bytes.size());
    auto promise = c.stream().write(array.begin(), array.size());
    return promise.attach(kj::mv(array));
  }

  // Sends the banner or hello of the protocol, or what the fault puts in its place, and then
  // passes control to the session. The garbage and short-greeting faults close the connection
  // after their bytes are written and never reach serveProtocol().
  kj::Promise<void> greetAndServe(SimConnection& c) {
    auto const& fault = c.fault();
    auto const& options = core_.options();
    std::vector<std::uint8_t> greeting;
    if (c.protocol() == Protocol::binmsg) {
      auto const banner = binmsgBanner(options.revision, options.olderServer);
      greeting.assign(banner.begin(), banner.end());
    } else if (c.protocol() == Protocol::orchestrator) {
      greeting = kernelHello(options.orchestrator.hello());
    } else {
      greeting = kernelHello(options.hello);
    }
    // Garbage planned for after a request does not apply yet: such a connection gets its normal
    // greeting and goes on to its protocol.
    if (fault.kind == FaultKind::garbage && !fault.afterRequest) {
      // A fault seed of 0 means that the server-wide seed is used.
      return send(c, garbageBytes(fault.seed ? fault.seed : options.seed, fault.bytes)).then([&c] {
        c.close("garbage fault instead of the greeting");
      });
    }
    if (fault.kind == FaultKind::shortHello) {
      // Just the last byte is missing, so a client that waits for the full length sees the
      // connection close one byte early.
      greeting.pop_back();
      return send(c, kj::mv(greeting)).then([&c] { c.close("short greeting fault"); });
    }
    return send(c, kj::mv(greeting)).then([this, &c] {
      if (c.fault().kind != FaultKind::script) return serveProtocol(c);
      kj::Promise<void> ready = kj::READY_NOW;
      // A scripted binmsg connection first reads one line from the client and discards it; the
      // other protocols get the script right after the greeting.
      if (c.protocol() == Protocol::binmsg) ready = readLine(c.stream(), 4096).ignoreResult();
      return ready.then([&c] { return send(c, c.fault().script); }).then([&c] { return drain(c.stream()); });
    });
  }

  kj::Promise<void> serveProtocol(SimConnection& c) {
    switch (c.protocol()) {
      case Protocol::binmsg: return serveBinmsg(c);
      case Protocol::kernel: return serveKernel(c);
      case Protocol::orchestrator:
        // The loop passes itself as the KernelDirectory, through which an orchestrator session
        // looks up ports and hands its socket over to a kernel or binmsg session.
        return core_.options().orchestrator.front == Front::http ? serveOrchestratorHttp(c, *this)
                                                                 : serveOrchestratorRpc(c, *this);
    }
    return kj::READY_NOW;
  }

  SimCore& core_;
  kj::Executor const* executor_ = nullptr;
  kj::LowLevelAsyncIoProvider* lowLevel_ = nullptr;
  kj::Own<kj::PromiseFulfiller<void>> stopFulfiller_;
  kj::Own<kj::TaskSet> tasks_;
  std::vector<kj::Own<kj::ConnectionReceiver>> receivers_;
  // Incremented before use, so ids start at 1; accepted, upgraded and handed-over connections
  // share the one sequence.
  std::uint64_t connections_ = 0;
  SimPorts ports_;
  std::chrono::steady_clock::time_point started_;
};

// The core is made once and outlives the loop, so its state carries over when the server is
// stopped and started again.
SimServer::SimServer(SimOptions options) : core_(std::make_unique<SimCore>(std::move(options))) {}

// A std::thread that is still joinable when destroyed ends the process, so the loop must be
// stopped first.
SimServer::~SimServer() { stop(); }

SimPorts SimServer::start() {
  std::unique_lock lock(control_);
  if (thread_.joinable()) throw std::logic_error("qxsim: the server is already running");
  // A client that goes away while the server writes must not end the process.
  struct sigaction current {};
  // A handler that the program has installed is left alone. The setting holds for the whole
  // process and stop() does not undo it.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  loop_ = std::make_unique<Loop>(*core_);
  std::promise<SimPorts> ready;
  auto future = ready.get_future();
  // The thread uses the local promise by reference, which works because future.get() below keeps
  // this frame alive until a result is set.
  thread_ = std::thread([this, &ready] { loop_->run(ready); });
  try {
    ports_ = future.get();
  } catch (...) {
    // The thread must be done before its Loop is destroyed; joining also makes thread_ free for
    // another start().
    thread_.join();
    loop_.reset();
    throw;
  }
  return ports_;
}

// Takes the lock exclusively and so waits for control calls in progress. It must not be called on
// the loop thread, which would have to join itself.
void SimServer::stop() {
  std::unique_lock lock(control_);
  if (!thread_.joinable()) return;
  if (auto const* executor = loop_->executor()) {
    // Returns once the stop is requested, not when the loop has ended; the join below waits for
    // the teardown.
    executor->executeSync([this] { loop_->requestStop(); });
  }
  thread_.join();
  loop_.reset();
  ports_ = SimPorts{};
}

// A loop that ended through a failure still counts as running until stop() joins its thread.
bool SimServer::running() const {
  std::shared_lock lock(control_);
  return thread_.joinable();
}

SimPorts SimServer::ports() const {
  std::shared_lock lock(control_);
  return ports_;
}

// The shared lock is held for the whole call, so stop() cannot destroy the loop while f is queued
// or running. Without a loop, or when already on its thread, f runs directly.
void SimServer::runOnLoop(std::function<void()> const& f) {
  std::shared_lock lock(control_);
  auto const* executor = loop_ ? loop_->executor() : nullptr;
  if (!executor || std::this_thread::get_id() == thread_.get_id()) {
    f();
    return;
  }
  // Whatever f throws reaches the caller as it was thrown.
  std::exception_ptr failure;
  // kj carries errors between threads as kj::Exception, so a std::invalid_argument would lose its
  // type; it is caught here and rethrown on the calling thread.
  executor->executeSync([&f, &failure] {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void SimServer::advance(std::uint64_t ticks) {
  onLoop([this, ticks] { core_->advance(ticks); });
}

void SimServer::advanceToSeconds(double seconds) {
  onLoop([this, seconds] { core_->advanceToSeconds(seconds); });
}

void SimServer::addGap(std::string const& streamPath, std::uint64_t samples) {
  // Capturing by reference is enough here and below, because onLoop() returns only after the
  // lambda has run.
  onLoop([&] { core_->instruments().addGap(streamPath, samples); });
}

void SimServer::setPeriodicLoss(std::string const& streamPath, std::uint64_t every, std::uint64_t samples) {
  onLoop([&] { core_->instruments().setPeriodicLoss(streamPath, every, samples); });
}

void SimServer::holdStreamBack(std::string const& streamPath, std::uint64_t ticks) {
  onLoop([&] { core_->instruments().holdBack(streamPath, ticks); });
}

void SimServer::setDeviceTime(std::string const& device, std::uint64_t ticks) {
  onLoop([&] { core_->instruments().setTime(device, ticks); });
}

void SimServer::setPidOptimum(std::string const& device, int pid, double p0, double i0, double sigma) {
  // Device "dev1234" with pid 0 gives "/dev1234/pids/0/stream/error".
  std::string const path = "/" + device + "/pids/" + std::to_string(pid) + "/stream/error";
  onLoop([&] { core_->instruments().setPidOptimum(path, p0, i0, sigma); });
}

void SimServer::setResponseModel(std::string const& device, std::optional<ResponseOptions> options) {
  onLoop([&] { core_->instruments().setResponseModel(device, options); });
}

void SimServer::setImpedanceLoad(std::string const& device, ImpedanceLoad const& load) {
  onLoop([&] { core_->instruments().setImpedanceLoad(device, load); });
}

void SimServer::removeImpedanceFrequencyLimits(std::string const& device) {
  // The sim:: prefix is needed because the member function of the same name hides the free one.
  onLoop([&] { sim::removeImpedanceFrequencyLimits(core_->store(), "/" + device); });
}

void SimServer::setImpedanceUserData(std::string const& device, std::vector<std::uint8_t> bytes) {
  onLoop([&] { sim::setImpedanceUserData(core_->store(), "/" + device, std::move(bytes)); });
}

void SimServer::setDemodRecordTrigger(std::string const& streamPath, std::uint32_t index, std::uint8_t source) {
  onLoop([&] { core_->instruments().setDemodRecordTrigger(streamPath, index, source); });
}

void SimServer::setDemodSignal(std::string const& streamPath, DemodSignal const& signal) {
  onLoop([&] { core_->instruments().setDemodSignal(streamPath, signal); });
}

void SimServer::setScopeShape(std::uint32_t blocks, std::uint32_t segments) {
  onLoop([&] { core_->instruments().setScopeShape(blocks, segments); });
}

void SimServer::dropScopeBlock(std::uint32_t block) {
  onLoop([&] { core_->instruments().dropScopeBlock(block); });
}

void SimServer::setValue(std::string const& path, NodeValue value) {
  onLoop([&] { core_->store().set(path, std::move(value)); });
}

void SimServer::injectFault(std::string const& listener, FaultSpec spec) {
  // Looked up before the kind is checked, so an unknown listener is reported first.
  auto& plan = core_->faultPlan(listener);
  if (spec.kind == FaultKind::lookup && listener != "orchestrator") {
    throw std::invalid_argument("fault: lookup scripts are for the orchestrator, not '" + listener + "'");
  }
  plan.add(std::move(spec));
}

void SimServer::serveUpgraded(std::string const& listener, kj::Own<kj::AsyncIoStream> stream) {
  if (!loop_) throw std::logic_error("qxsim: the server is not running");
  if (listener == "orchestrator") throw std::invalid_argument("qxsim: an upgraded socket is served by a kernel");
  auto const protocol = listener == "binmsg" ? Protocol::binmsg : Protocol::kernel;
  core_->faultPlan(listener);  // an unknown listener throws here
  loop_->serve(listener, protocol, kj::mv(stream), false);
}

void SimServer::serveUpgradedSocket(std::string const& listener, int fd) {
  // Owned from the first line, so the descriptor is closed if anything below throws.
  kj::AutoCloseFd owned(fd);
  onLoop([&] {
    // Checked before lowLevel() is used, because onLoop() runs this on the calling thread when
    // there is no loop.
    if (!loop_) throw std::logic_error("qxsim: the server is not running");
    serveUpgraded(listener, loop_->lowLevel().wrapSocketFd(kj::mv(owned)));
  });
}

}  // namespace tolva::sim
