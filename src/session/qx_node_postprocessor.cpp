/*
 * Converts RHV scope and demodulator records in place once they sit in a node. The postprocessor
 * sends a visitor into the node, which walks each chunk and lets the records convert themselves.
 * Scope records need the device type, demodulator records a provider that reads device properties
 * through the session; both take the device from the node's path.
 */
#include "session/qx_node_postprocessor.h"

#include <fmt/format.h>

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "device/device_type_lookup.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "session/client_session.h"

namespace tolva {

double SessionImpl::getTimeBase() { return session_.getTimeBase(device_); }

// Has no fallback, unlike the two reads below: when the property is missing, the exception reaches
// the caller.
double SessionImpl::getMaxDemodRate() {
  return session_.getDeviceSystemProperty(fmt::format("/{}/system/properties/maxdemodrate", device_));
}

double SessionImpl::getFreqScaling() {
  return tryGetDeviceSystemProperty(fmt::format("/{}/system/properties/freqscaling", device_));
}

double SessionImpl::getCenterFreqStep() {
  return tryGetDeviceSystemProperty(fmt::format("/{}/system/properties/centerfreqstepsize", device_));
}

double SessionImpl::tryGetDeviceSystemProperty(std::string const& path) {
  try {
    return session_.getDeviceSystemProperty(path);
  } catch (ApiNotFoundException const&) {
    TOLVA_LOG(warning) << "Device property " << path << " not available. Please upgrade the Meridan DataServer.";
    return 0.0;
  }
}

namespace detail {
namespace {

class Processor final : public PartialNodeVisitor {
 public:
  explicit Processor(ClientSession& session) : session_(session) {}
  using PartialNodeVisitor::visit;

  // The chunks are shared objects: their records change although the node is
  // visited as constant.
  void visit(QxData<RhvScopeVectorData> const& node) override {
    // One object serves the whole node, since all its records come from the same path and so from
    // one device.
    LazyDeviceType const deviceType(session_, extractDeviceFromPath(node.getName()));
    for (auto const& chunk : node) {
      for (auto& record : chunk->data) record.convertForApi(deviceType);
    }
  }

  void visit(QxData<RhvDemodulatorVectorData> const& node) override {
    auto const device = extractDeviceFromPath(node.getName());
    for (auto const& chunk : node) {
      for (auto& record : chunk->data) {
        // The provider takes its own copy of the name, so `device` stays intact for the next
        // record.
        SessionImpl provider(device, session_);
        record.convertExtraHeader(provider);
      }
    }
  }

 private:
  ClientSession& session_;
};

}  // namespace

void QxNodePostprocessor::postprocess(QxNode& node) {
  Processor processor(session_);
  node.accept(processor);
}

}  // namespace detail
}  // namespace tolva
