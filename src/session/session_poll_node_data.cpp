/*
 * Polls a session and turns its events into node data, with one processor kept per path. Plain
 * events are wrapped as they come, while vector events pass through an assembler until the last
 * frame is in, and the finished record is then converted and wrapped. Processors and loss marks
 * outlive a single poll, because one vector can spread over many events. The outer poll loop
 * repeats until data is ready or the time is up.
 */
#include "session/session_poll_node_data.h"

#include <type_traits>
#include <utility>

#include "base/utils/path_signal_pair.h"
#include "device/device_type_lookup.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/rhv_extra_headers.h"
#include "nodes/vector/vector_frames.h"
#include "session/client_commands.h"
#include "session/client_session.h"
#include "session/qx_node_postprocessor.h"

namespace tolva::detail {

std::unique_ptr<NodeData> QxEventIdentityProcessor::process(QXEvent const& event) {
  return std::make_unique<QxEventHolder>(getPathLower(event), event);
}

std::unique_ptr<CoreVectorData> QxEventVectorAssembler::appendEvent(QXEvent const& event) {
  // A vector event carries one frame.
  auto const frames = vectorFrames(event);
  // The empty test guards front(). A false result from updateFrom means that the vector still
  // lacks frames, so the record stays and the next event continues it.
  if (frames.empty() || !record_.updateFrom(*frames.front())) {
    return nullptr;
  }
  auto finished = std::make_unique<CoreVectorData>(std::move(record_));
  // The record was moved from; a fresh one keeps the next transfer from building on leftovers.
  record_ = CoreVectorData();
  return finished;
}

std::unique_ptr<NodeData> CoreVectorDeserializer::process(QXEvent const& event) {
  auto record = assembler_.appendEvent(event);
  if (!record) {
    return nullptr;
  }
  std::vector<CoreVectorData> values;
  values.push_back(std::move(*record));
  return std::make_unique<NodeDataHolder<CoreVectorData>>(path_, std::move(values));
}

template <class T>
std::unique_ptr<NodeData> RhvDeserializer<T>::process(QXEvent const& event) {
  auto record = assembler_.appendEvent(event);
  if (!record) {
    return nullptr;
  }
  T typed;
  typed.updateFrom(*record);
  if constexpr (std::is_same_v<T, RhvWaveformVectorData>) {
    // A waveform without valid data is still handed out, but unconverted.
    if (typed.receivedValidData()) typed.convertForApi();
  } else if constexpr (std::is_same_v<T, RhvScopeVectorData>) {
    LazyDeviceType const deviceType(session_, extractDeviceFromPath(path_));
    typed.convertForApi(deviceType);
  } else if constexpr (std::is_same_v<T, RhvDemodulatorVectorData>) {
    SessionImpl provider(extractDeviceFromPath(path_), session_);
    typed.convertExtraHeader(provider);
  }
  std::vector<T> values;
  values.push_back(std::move(typed));
  return std::make_unique<NodeDataHolder<T>>(path_, std::move(values));
}

// The body of process() is defined in this source file, so other sources can link only against the
// types instantiated here. A further record type needs its own line.
template class RhvDeserializer<RhvWaveformVectorData>;
template class RhvDeserializer<RhvResultLoggerVectorData>;
template class RhvDeserializer<RhvScopeVectorData>;
template class RhvDeserializer<RhvDemodulatorVectorData>;

RhvDemodSampleDeserializer::RhvDemodSampleDeserializer(std::string const& path, ClientSession& session)
    : inner_(std::make_unique<RhvDeserializer<RhvDemodulatorVectorData>>(path, session)) {}

namespace {

// Takes the demodulator records out of node data.
class RhvDemodulatorVectorDataExtracter final : public NodeDataVisitor {
 public:
  using NodeDataVisitor::visit;
  // Moves the records out, which leaves the visited node data with an empty shell of its values;
  // only its path is used afterwards.
  void visit(std::vector<RhvDemodulatorVectorData>& values) override { records = std::move(values); }
  std::vector<RhvDemodulatorVectorData> records;
};

}  // namespace

std::unique_ptr<NodeData> RhvDemodSampleDeserializer::process(QXEvent const& event) {
  auto data = inner_->process(event);
  if (!data) {
    return nullptr;
  }
  RhvDemodulatorVectorDataExtracter extracter;
  data->accept(extracter);
  return std::make_unique<NodeDataHolder<CoreDemodSample>>(data->path(), toSamples(extracter.records));
}

std::unique_ptr<QxEventProcessor> makeQxEventProcessor(std::string const& path, QXValueType_enum type, bool toSamples,
                                                       ClientSession& session) {
  switch (type) {
    case QXVT_VECTOR_DATA: return std::make_unique<CoreVectorDeserializer>(path);
    case QXVT_RHV_WAVEFORM_VECTOR_DATA: return std::make_unique<RhvDeserializer<RhvWaveformVectorData>>(path, session);
    case QXVT_RHV_RESULT_LOGGER_VECTOR_DATA:
      return std::make_unique<RhvDeserializer<RhvResultLoggerVectorData>>(path, session);
    case QXVT_RHV_SCOPE_VECTOR_DATA: return std::make_unique<RhvDeserializer<RhvScopeVectorData>>(path, session);
    case QXVT_RHV_DEMODULATOR_VECTOR_DATA:
      // The option matters for this value type alone; the other vector types ignore it.
      if (toSamples) return std::make_unique<RhvDemodSampleDeserializer>(path, session);
      return std::make_unique<RhvDeserializer<RhvDemodulatorVectorData>>(path, session);
    default: return std::make_unique<QxEventIdentityProcessor>();
  }
}

// Null has two meanings here: no event came within the time-out, or the event left a vector
// incomplete.
std::unique_ptr<NodeData> SessionPollNodeData::pollOne(std::chrono::milliseconds timeout) {
  session_.pollData(event_, timeout);
  if (!isValid(event_)) {
    return nullptr;
  }
  auto path = getPathLower(event_);
  // Remembered in a set rather than in a local, since this event may complete nothing. If the loss
  // comes before frame 1 of 3, the mark waits through two null results and goes out with the
  // vector that frame 3 finishes.
  if (session_.lastPollFollowsLoss()) lossBefore_.insert(path);
  auto found = processors_.find(path);
  if (found == processors_.end()) {
    // The value type is looked at only for a path without a processor. Later events of the path go
    // to the same processor, whatever their type, until it is released or the stage is configured
    // anew.
    auto processor = makeQxEventProcessor(path, static_cast<QXValueType_enum>(event_.valueType),
                                          convertRhvDemodVectorToSamples_, session_);
    // `path` is moved from here, so the code below reads the key through found->first.
    found = processors_.emplace(std::move(path), std::move(processor)).first;
  }
  auto data = found->second->process(event_);
  // A vector tells a loss before any of its frames.
  if (data && !lossBefore_.empty() && lossBefore_.erase(found->first) > 0) data->setFollowsLoss();
  return data;
}

std::unique_ptr<NodeData> SessionPollNodeData::execute(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that fruitless polls use up the time: with 100 ms, a partial vector after 30 ms
  // leaves 70 ms for the next poll.
  auto const deadline = Clock::now() + timeout;
  auto result = pollOne(timeout);
  for (auto now = Clock::now(); !result && now < deadline; now = Clock::now()) {
    // Rounding down keeps the wait from reaching past the deadline; a remainder below 1 ms becomes
    // a poll with time-out 0.
    result = pollOne(std::chrono::floor<std::chrono::milliseconds>(deadline - now));
  }
  return result;
}

void SessionPollNodeData::configure(ConfigurePollNodeData const& command) {
  // Existing processors were chosen under the old option and would keep following it. Loss marks
  // stay, so a loss seen before is still reported afterwards.
  processors_.clear();
  convertRhvDemodVectorToSamples_ = command.convertRhvDemodVectorToSamples();
}

// The keys are the lower-case paths of the events, and erase compares exactly, so the given paths
// must be in lower case too. Paths without an entry do no harm.
void SessionPollNodeData::releaseProcessors(std::vector<std::string> const& paths) {
  for (auto const& path : paths) {
    processors_.erase(path);
    lossBefore_.erase(path);
  }
}

std::vector<CoreDemodSample> toSamples(std::vector<RhvDemodulatorVectorData> const& records) {
  std::size_t total = 0;
  for (auto const& record : records) total += record.getXyView().size();
  std::vector<CoreDemodSample> samples;
  samples.reserve(total);
  for (auto const& record : records) {
    auto const& header = record.extraHeader();
    double const frequency = getDemodFrequency(header);
    // Each record starts again from its own header: timestamp 1000 and dt 10 give 1000, 1010,
    // 1020. With scaling 0.5, an x of 4 becomes 2.0.
    TickType timestamp = header.timestamp;
    for (auto const& pair : record.getXyView()) {
      CoreDemodSample sample;
      sample.timestamp = timestamp;
      sample.x = static_cast<double>(pair.x) * header.scaling;
      sample.y = static_cast<double>(pair.y) * header.scaling;
      sample.frequency = frequency;
      samples.push_back(sample);
      timestamp += header.dt;
    }
  }
  return samples;
}

}  // namespace tolva::detail
