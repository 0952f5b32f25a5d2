#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/node_data.h"
#include "tolva/qx_records.h"

namespace tolva {

class ClientSession;
class ConfigurePollNodeData;

namespace detail {

// Turns the events of one path into node data.
class QxEventProcessor {
 public:
  virtual ~QxEventProcessor() = default;
  // Nothing while a vector is still incomplete.
  virtual std::unique_ptr<NodeData> process(QXEvent const& event) = 0;
};

// Hands every event out as it is.
class QxEventIdentityProcessor final : public QxEventProcessor {
 public:
  std::unique_ptr<NodeData> process(QXEvent const& event) override;
};

// Collects the frames of one vector transfer at a time.
class QxEventVectorAssembler {
 public:
  // The finished vector (also one whose transfer failed, flagged), or nothing.
  std::unique_ptr<CoreVectorData> appendEvent(QXEvent const& event);

 private:
  CoreVectorData record_;
};

class CoreVectorDeserializer final : public QxEventProcessor {
 public:
  explicit CoreVectorDeserializer(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<NodeData> process(QXEvent const& event) override;

 private:
  QxEventVectorAssembler assembler_;
  std::string path_;
};

// Reassembles RHV vectors and converts each finished one into its API form.
template <class T>
class RhvDeserializer final : public QxEventProcessor {
 public:
  RhvDeserializer(std::string path, ClientSession& session) : path_(std::move(path)), session_(session) {}
  std::unique_ptr<NodeData> process(QXEvent const& event) override;

 private:
  QxEventVectorAssembler assembler_;
  std::string path_;
  ClientSession& session_;
};

// RHV demodulator vectors handed out as demodulator samples.
class RhvDemodSampleDeserializer final : public QxEventProcessor {
 public:
  RhvDemodSampleDeserializer(std::string const& path, ClientSession& session);
  std::unique_ptr<NodeData> process(QXEvent const& event) override;

 private:
  std::unique_ptr<RhvDeserializer<RhvDemodulatorVectorData>> inner_;
};

std::unique_ptr<QxEventProcessor> makeQxEventProcessor(std::string const& path, QXValueType_enum type, bool toSamples,
                                                       ClientSession& session);

// The poll stage of a session: polls one event at a time into the session's
// event buffer and hands it to the processor of its path, chosen by the
// path's first event. Raw events are handed out by reference and must be
// consumed before the next poll.
class SessionPollNodeData {
 public:
  SessionPollNodeData(ClientSession& session, QXEvent& event) : session_(session), event_(event) {}

  std::unique_ptr<NodeData> pollOne(std::chrono::milliseconds timeout);
  // Polls until one node data is ready or the time-out has passed; polls at
  // least once.
  std::unique_ptr<NodeData> execute(std::chrono::milliseconds timeout);
  // Drops every processor (partial vectors are lost) and sets the option.
  void configure(ConfigurePollNodeData const& command);
  void releaseProcessors() {
    processors_.clear();
    lossBefore_.clear();
  }
  void releaseProcessors(std::vector<std::string> const& paths);
  bool hasProcessor(std::string const& path) const { return processors_.contains(path); }

 private:
  ClientSession& session_;
  QXEvent& event_;
  std::map<std::string, std::unique_ptr<QxEventProcessor>> processors_;
  // Paths whose next node data follows values the connection dropped.
  std::set<std::string> lossBefore_;
  bool convertRhvDemodVectorToSamples_ = false;
};

// One demodulator sample per x/y pair, scaled, stamped t0 + k * dt.
std::vector<CoreDemodSample> toSamples(std::vector<RhvDemodulatorVectorData> const& records);

}  // namespace detail
}  // namespace tolva
