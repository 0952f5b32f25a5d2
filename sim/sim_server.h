#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kj/async-io.h>

#include "sim/fault_plan.h"
#include "sim/sim_core.h"
#include "sim/wire_log.h"

namespace tolva::sim {

struct SimPorts {
  std::uint16_t binmsg = 0;
  // The kernel listeners in order: "qx", then the devices.
  std::vector<std::pair<std::string, std::uint16_t>> kernels;
  std::uint16_t orchestrator = 0;  // 0: no orchestrator listener

  std::uint16_t kernel(std::string const& scope) const;  // 0 when there is none
  // {"binmsg":41001,"kernels":{"qx":41002,"dev1234":41003}}, and
  // "orchestrator":41004 last when there is one.
  std::string toJson() const;
};

// The simulated data server: one binary message listener, one kernel
// listener per scope and, when a front is chosen, one orchestrator listener
// on the listen address, served by one kj event-loop
// thread. The control operations work from any thread; while the server runs
// they are carried out on its loop, so that they never race a connection.
class SimServer {
 public:
  explicit SimServer(SimOptions options = {});
  ~SimServer();
  SimServer(SimServer const&) = delete;
  SimServer& operator=(SimServer const&) = delete;

  // Binds every listener (port 0: ephemeral) and starts the loop thread.
  // Throws what binding threw; throws std::logic_error when already running.
  SimPorts start();
  // Closes every connection and listener and joins the loop thread. Safe to
  // call twice; the server can be started again afterwards.
  void stop();
  bool running() const;
  SimPorts ports() const;

  SimCore& core() { return *core_; }
  NodeStore& store() { return core_->store(); }

  // Control.
  void advance(std::uint64_t ticks);
  void advanceToSeconds(double seconds);
  // Stream data that the binary sessions and the kernels' streams hold unsent, all together (any thread): what
  // their clients have not taken yet, beside what the sockets hold.
  std::size_t queuedStreamBytes() { return core_->queuedStreamBytes().load(std::memory_order_relaxed); }
  void addGap(std::string const& streamPath, std::uint64_t samples);
  // The stream loses `samples` samples about every `every` it makes
  // (Instruments::setPeriodicLoss).
  void setPeriodicLoss(std::string const& streamPath, std::uint64_t every, std::uint64_t samples);
  // The stream sends only what is due `ticks` before the clock; 0 lets the held samples go with the next
  // advance (Instruments::holdBack).
  void holdStreamBack(std::string const& streamPath, std::uint64_t ticks);
  // The device's clock is set to `ticks`, back or ahead, and its streams' stamps jump with it
  // (Instruments::setTime).
  void setDeviceTime(std::string const& device, std::uint64_t ticks);
  // The optimum (p0, i0) and noise σ of the toy loop behind the error stream
  // of PID `pid` of `device` (Instruments::setPidOptimum).
  void setPidOptimum(std::string const& device, int pid, double p0, double i0, double sigma);
  // The response model on the demodulators of `device`, or the default signal again (nullopt), from the next
  // clock step (Instruments::setResponseModel).
  void setResponseModel(std::string const& device, std::optional<ResponseOptions> options);
  // The load on the impedance unit of `device` from the next clock step (Instruments::setImpedanceLoad); throws
  // std::invalid_argument for a device without one.
  void setImpedanceLoad(std::string const& device, ImpedanceLoad const& load);
  // Takes the frequency-limit tables out of `device`'s tree (removeImpedanceFrequencyLimits).
  void removeImpedanceFrequencyLimits(std::string const& device);
  // The user compensation data the device holds (system/impedance/calib/user/data), subscribers told.
  void setImpedanceUserData(std::string const& device, std::vector<std::uint8_t> bytes);
  // The demodulator records of a stream made from now on carry this trigger
  // index and trigger-source byte (value-type-72 streams; both 0 until set).
  void setDemodRecordTrigger(std::string const& streamPath, std::uint32_t index, std::uint8_t source);
  // What a demodulator stream carries from now on (Instruments::setDemodSignal);
  // throws std::invalid_argument as that does.
  void setDemodSignal(std::string const& streamPath, DemodSignal const& signal);
  // Scope shots from now on: `segments` segments, each sent over the binary
  // protocol in `blocks` blocks of whole frames (Instruments::setScopeShape).
  void setScopeShape(std::uint32_t blocks, std::uint32_t segments);
  // The next scope segment loses block `block` on the way (once).
  void dropScopeBlock(std::uint32_t block);
  // The simulation's own change of a node: subscribers are told.
  void setValue(std::string const& path, NodeValue value);
  // Plans a fault for the next spec.connections connections of a listener
  // ("binmsg", "qx", "dev1234", "orchestrator"); a lookup script, for the
  // orchestrator only, for its next spec.connections lookups.
  void injectFault(std::string const& listener, FaultSpec spec);
  std::vector<WireRecord> wireLog() const { return core_->wireLog().records(); }
  void clearWireLog() { core_->wireLog().clear(); }

  // On the loop thread only: serves a socket that another server (an HTTP
  // upgrade) accepted, without banner or hello. `listener` is "binmsg" or a
  // kernel scope.
  void serveUpgraded(std::string const& listener, kj::Own<kj::AsyncIoStream> stream);
  // The same from any thread, for a connected socket; the server owns it
  // from here on.
  void serveUpgradedSocket(std::string const& listener, int fd);

  // Runs f on the loop thread while the server runs, else here.
  template <class F>
  void onLoop(F&& f);

 private:
  class Loop;
  void runOnLoop(std::function<void()> const& f);

  std::unique_ptr<SimCore> core_;
  mutable std::shared_mutex control_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  SimPorts ports_;
};

template <class F>
void SimServer::onLoop(F&& f) {
  runOnLoop(std::function<void()>(std::forward<F>(f)));
}

}  // namespace tolva::sim
