#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_profiles.h"
#include "sim/fault_plan.h"
#include "sim/greeting.h"
#include "sim/instruments.h"
#include "sim/node_store.h"
#include "sim/wire_log.h"

namespace tolva::sim {

// How lookups reach the orchestrator: none (no orchestrator listener),
// Cap'n Proto RPC on the hello's socket, or one HTTP request per socket.
enum class Front : std::uint8_t { none, capnp, http };

struct OrchestratorOptions {
  Front front = Front::none;
  std::uint16_t port = 0;  // 0: ephemeral
  // The hello every socket gets first. It announces the front's protocol
  // unless `announce` names another.
  tolva_capnp::HelloMsg::Kind kind = tolva_capnp::HelloMsg::Kind::ORCHESTRATOR;
  std::optional<tolva_capnp::HelloMsg::Protocol> announce;
  std::string schema = "1.11.0";
  std::optional<std::string> mrVer = HelloSpec::defaultMrVer();

  HelloSpec hello() const;
};

struct SimOptions {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t binmsgPort = 0;  // 0: ephemeral
  std::uint16_t kernelPort = 0;  // the "qx" kernel's; the devices' follow in order; 0: ephemeral each
  std::vector<DeviceSpec> devices;  // none: dev1234:VTRLI
  std::uint64_t revision = defaultRevision();
  bool olderServer = false;  // the banner of the older instrument family
  HelloSpec hello;  // of the kernel listeners
  OrchestratorOptions orchestrator;
  std::uint64_t seed = 1;  // of garbage faults that name no seed of their own
  bool realTime = false;   // qxsim: the clocks follow the wall clock
  std::size_t streamQueueBytes = std::size_t{64} << 20;  // per connection, before the oldest stream data goes
  // Records of one stream per clock step at most (Instruments::setStepBound); 0: every record due.
  std::uint64_t maxStepRecords = 0;
  // Threads that make large steps of demodulator streams beside the one that
  // moves the clocks (Instruments::setWorkerThreads); the data do not depend on it.
  unsigned streamThreads = 3;
  double serverClockbase = 60e6;
  // Devices (serials) whose demodulators show the response model (Instruments::setResponseModel); a seed of
  // 0 takes `seed`.
  std::vector<std::pair<std::string, ResponseOptions>> responseModels;
  // Loads on the impedance units of devices (serials) other than the default (Instruments::setImpedanceLoad).
  std::vector<std::pair<std::string, ImpedanceLoad>> impedanceLoads;
};

// Everything the server simulates, without the network: the node trees, the
// clocks and their streams, the wire log and the planned faults. Tests that
// need no socket drive it directly; SimServer serves it.
class SimCore {
 public:
  explicit SimCore(SimOptions options);
  ~SimCore();

  NodeStore& store() { return *store_; }
  Instruments& instruments() { return *instruments_; }
  WireLog& wireLog() { return wireLog_; }
  SimOptions const& options() const { return options_; }
  std::vector<DeviceProfile> const& devices() const { return devices_; }
  // Stream data that the binary sessions and the kernels' streams hold unsent, all together (read from any
  // thread).
  std::atomic<std::size_t>& queuedStreamBytes() { return queuedStreamBytes_; }
  // "binmsg", "qx" and the device serials, then "orchestrator" when there is one.
  std::vector<std::string> listeners() const;
  // Throws std::invalid_argument for an unknown listener.
  FaultPlan& faultPlan(std::string const& listener);

  // Moves every clock, then runs one step of the slow readers.
  void advance(std::uint64_t ticks);
  void advanceToSeconds(double seconds);
  void step();
  // Step observers live on the thread that drives the core.
  std::uint64_t onStep(std::function<void()> observer);
  void removeStepObserver(std::uint64_t id);

 private:
  SimOptions options_;
  std::unique_ptr<NodeStore> store_;
  std::unique_ptr<Instruments> instruments_;
  WireLog wireLog_;
  std::vector<DeviceProfile> devices_;
  std::map<std::string, std::unique_ptr<FaultPlan>> faultPlans_;
  std::map<std::uint64_t, std::function<void()>> stepObservers_;
  std::uint64_t nextObserver_ = 1;
  std::atomic<std::size_t> queuedStreamBytes_{0};
};

}  // namespace tolva::sim
