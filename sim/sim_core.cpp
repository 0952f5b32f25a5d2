/*
 * Builds the simulated server and moves its time. The constructor fills the node store from the
 * device specs, sets up the instruments over it, and ends by making the store's clock and one
 * fault plan per listener. After that, both advance methods move the instruments first and then
 * run the step observers, so these see the new time.
 */
#include "sim/sim_core.h"

#include <stdexcept>

namespace tolva::sim {

SimCore::SimCore(SimOptions options)
    : options_(std::move(options)),
      store_(std::make_unique<NodeStore>()),
      instruments_(std::make_unique<Instruments>(*store_, options_.serverClockbase)) {
  // Stored in options_ itself, so options() reports the default device as well.
  if (options_.devices.empty()) options_.devices.push_back(DeviceSpec{});
  std::vector<std::string> serials;
  for (auto const& spec : options_.devices) {
    // Duplicates are compared in normalized form without the first character, so two spellings
    // that normalize alike clash.
    auto serial = NodeStore::normalize(spec.serial).substr(1);
    for (auto const& known : serials) {
      if (known == serial) throw std::invalid_argument("device: " + serial + " is given twice");
    }
    serials.push_back(serial);
    devices_.push_back(addDevice(*store_, spec));
    instruments_->addDevice(devices_.back());
  }
  addServerNodes(*store_, ServerNodes{options_.revision, options_.serverClockbase, serials});
  instruments_->setStepBound(options_.maxStepRecords);
  instruments_->setSeed(options_.seed);
  instruments_->setWorkerThreads(options_.streamThreads);
  // The RF lock-ins show the response model unless told otherwise.
  for (auto const& spec : options_.devices) {
    if (spec.model != DeviceTypeCode::RHVLI && spec.model != DeviceTypeCode::WRNLI) continue;
    ResponseOptions response;
    response.seed = options_.seed;
    instruments_->setResponseModel(spec.serial, response);
  }
  // Taken by value, so filling in the seed leaves options_ as given. This follows the RF defaults,
  // so that for a device in both the explicit options are set last.
  for (auto [device, response] : options_.responseModels) {
    if (response.seed == 0) response.seed = options_.seed;
    instruments_->setResponseModel(device, response);
  }
  for (auto const& [device, load] : options_.impedanceLoads) instruments_->setImpedanceLoad(device, load);
  auto* instruments = instruments_.get();
  store_->setClock([instruments](std::string_view root) { return instruments->now(root); });
  // Has to come after the devices are added, because listeners() reads their serials from
  // devices_.
  for (auto const& listener : listeners()) faultPlans_[listener] = std::make_unique<FaultPlan>();
}

SimCore::~SimCore() = default;

HelloSpec OrchestratorOptions::hello() const {
  HelloSpec spec;
  spec.kind = kind;
  // An explicit announce wins whatever the front is; without one, every front but http announces
  // CAPNP.
  spec.protocol = announce ? *announce
                           : (front == Front::http ? tolva_capnp::HelloMsg::Protocol::HTTP
                                                   : tolva_capnp::HelloMsg::Protocol::CAPNP);
  spec.schema = schema;
  spec.mrVer = mrVer;
  return spec;
}

std::vector<std::string> SimCore::listeners() const {
  std::vector<std::string> out{"binmsg", "qx"};
  for (auto const& device : devices_) out.push_back(device.serial);
  if (options_.orchestrator.front != Front::none) out.emplace_back("orchestrator");
  return out;
}

FaultPlan& SimCore::faultPlan(std::string const& listener) {
  auto it = faultPlans_.find(listener);
  // The plans are fixed at construction. Looking up with find rather than operator[] keeps an
  // unknown name from adding an empty entry.
  if (it == faultPlans_.end()) throw std::invalid_argument("fault: no listener '" + listener + "'");
  return *it->second;
}

void SimCore::advance(std::uint64_t ticks) {
  instruments_->advance(ticks);
  step();
}

void SimCore::advanceToSeconds(double seconds) {
  instruments_->advanceToSeconds(seconds);
  step();
}

void SimCore::step() {
  // An observer may remove itself while it runs.
  auto const observers = stepObservers_;
  // Runs in order of registration, as ids only grow. Because this is a copy, an observer that
  // another one removes during the step still runs in it, and one added meanwhile waits for the
  // next step.
  for (auto const& [id, observer] : observers) observer();
}

std::uint64_t SimCore::onStep(std::function<void()> observer) {
  auto const id = nextObserver_++;
  stepObservers_[id] = std::move(observer);
  return id;
}

void SimCore::removeStepObserver(std::uint64_t id) { stepObservers_.erase(id); }

}  // namespace tolva::sim
