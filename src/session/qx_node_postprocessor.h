#pragma once

#include <string>

#include "nodes/qx_node.h"
#include "nodes/vector/rhv_extra_headers.h"

namespace tolva {

class ClientSession;

// The device properties that the conversion of RHV demodulator headers needs,
// read through a session (each once per session). Made on the stack for one
// device; an empty device name reads nothing meaningful.
class SessionImpl final : public qxcom::RhvDemodData::PropertiesProvider {
 public:
  SessionImpl(std::string device, ClientSession& session) : device_(std::move(device)), session_(session) {}

  double getTimeBase() override;
  double getMaxDemodRate() override;
  // 0, after a warning, when the data server lacks the node.
  double getFreqScaling() override;
  double getCenterFreqStep() override;

 private:
  double tryGetDeviceSystemProperty(std::string const& path);

  std::string device_;
  ClientSession& session_;
};

namespace detail {

// Converts RHV scope and demodulator records of a node into their API form in
// place; every other node kind passes untouched.
class QxNodePostprocessor {
 public:
  explicit QxNodePostprocessor(ClientSession& session) : session_(session) {}
  void postprocess(QxNode& node);

 private:
  ClientSession& session_;
};

}  // namespace detail
}  // namespace tolva
