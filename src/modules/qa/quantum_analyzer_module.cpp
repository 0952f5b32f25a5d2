#include "modules/qa/quantum_analyzer_module.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/append_vector_data.h"
#include "nodes/vector/vector_buffers.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr ModuleParamTraits qaWritable = 1;
ParamLimits<long> const qaIntRange{};
ParamLimits<double> const qaDoubleRange{-DBL_MAX, DBL_MAX};
// The longest a pass waits or pauses: stops, sets and reads are served
// between passes.
constexpr std::chrono::milliseconds kIdleWait{20};

}  // namespace

QuantumAnalyzerModule::QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             std::string const& directory, std::string const& sessionName)
    : BasicCoreModule("quantumAnalyzerModule", carrier, session, directory, sessionName),
      timeTracker_(std::make_shared<TimeTracker>()), eventBuffer_(std::make_unique<QXEvent>()) {
  std::memset(eventBuffer_.get(), 0, sizeof(QXEvent));
  saver_ = std::make_unique<ModuleSave>(carrier, factoryText, *this, baseDirectory, "quantumAnalyzerModule",
                                        "quantumAnalyzer");
  TOLVA_LOG(status) << "New " << "quantumAnalyzerModule" << ": " << session.host() << ":" << session.port() << " / "
                    << static_cast<int>(session.apiLevel());
  auto factory = paramFactory();
  auto& p = params_;
  factory.makeParam<ModuleParamInt>(p.historyLength, "historylength", qaIntRange, 10L, &historyLength_, qaWritable);
  factory.makeParam<ModuleParamInt>(p.clearHistory, "clearhistory", qaIntRange, 0L, &clearHistory_, this,
                                    &QuantumAnalyzerModule::onChangeClearHistory, qaWritable);
  factory.makeParam<ModuleParamDouble>(p.shiftI, "shifti", qaDoubleRange, 0.0, &shiftI_, this,
                                       &QuantumAnalyzerModule::onChangeTransform, qaWritable);
  factory.makeParam<ModuleParamDouble>(p.shiftQ, "shiftq", qaDoubleRange, 0.0, &shiftQ_, this,
                                       &QuantumAnalyzerModule::onChangeTransform, qaWritable);
  factory.makeParam<ModuleParamDouble>(p.rotation, "rotation", qaDoubleRange, 0.0, &rotation_, this,
                                       &QuantumAnalyzerModule::onChangeTransform, qaWritable);
  factory.makeParam<ModuleParamDouble>(p.scalingI, "scalingi", qaDoubleRange, 1.0, &scalingI_, this,
                                       &QuantumAnalyzerModule::onChangeTransform, qaWritable);
  factory.makeParam<ModuleParamDouble>(p.scalingQ, "scalingq", qaDoubleRange, 1.0, &scalingQ_, this,
                                       &QuantumAnalyzerModule::onChangeTransform, qaWritable);
}

QuantumAnalyzerModule::~QuantumAnalyzerModule() {
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "QuantumAnalyzerModule dtor");
  }
}

void QuantumAnalyzerModule::requestStop() {
  BasicCoreModule::requestStop();
  readLock_.wake();
}

void QuantumAnalyzerModule::pre() {
  BasicCoreModule::pre();
  saver_->addStart(*this);
}

void QuantumAnalyzerModule::onChangeClearHistory() {
  if (!clearHistory_) return;
  restart();
  params_.clearHistory->set(0L);
}

void QuantumAnalyzerModule::resetState() {
  if (!clearHistory_) return;
  for (auto const& [path, node] : resultTree_) node->resize(0);
  clearHistory_ = false;
}

bool QuantumAnalyzerModule::doTimestamp(std::uint64_t& ts) {
  std::lock_guard lock(stateMutex);
  bool const changed = getTimeStampImpl(ts, lastTimestamp_) || resultsChanged_;
  resultsChanged_ = false;
  return changed;
}

void QuantumAnalyzerModule::run() {
  timeTracker_->updateTime();
  handleExternalRequests();
  // A poll that finds nothing leaves the buffer as it was: it is emptied first.
  eventBuffer_->valueType = 0;
  eventBuffer_->count = 0;
  // While a vector's first frames are in and its rest is on its way, the pass
  // waits in the poll, which wakes as soon as those bytes arrive, instead of
  // pausing; otherwise a pass that finds nothing pauses, which leaves the
  // frames of the next vector to one poll.
  bool const fetchNow = fetchPending_ && !finished;
  bool const awaitRest = transferUnderWay_ && !fetchNow && !finished;
  session().pollData(*eventBuffer_, awaitRest ? kIdleWait : std::chrono::milliseconds(0));
  if (fetchNow) {
    fetchPending_ = false;
    for (auto const& path : pendingPaths_) session().asyncGetAsEvent(NodePath(path));
    pendingPaths_.clear();
  }
  auto const type = eventBuffer_->valueType;
  // A pass that takes a vector counts the buffers its assembly and its
  // transformation take, so that those its records give back serve the next.
  std::optional<VectorBufferScope> buffers;
  if ((type == QXVT_VECTOR_DATA || type == QXVT_RHV_RESULT_LOGGER_VECTOR_DATA) && eventBuffer_->count != 0) {
    buffers.emplace();
    if (!finished) handleEvent();
  } else if (!awaitRest) {
    idleFor(kIdleWait);
  }
  transformAll();
  buffers.reset();
  saver_->handleSaving(resultTree_, deviceType_);
  readLock_.serve([this](detail::ObserverPtr<CoreNodeTree> const& observer) { transferDataTo(observer); });
}

void QuantumAnalyzerModule::handleEvent() {
  auto const path = getPathLower(*eventBuffer_);
  auto raw = getCreateNode(rawTree_, path);
  if (!raw) return;
  std::size_t const held = raw->empty() ? 0 : raw->getLastDataChunk().data.size();
  std::uint64_t const before =
      raw->empty() || raw->getLastDataChunk().data.empty() ? 0 : raw->getLastDataChunk().data.back().timestamp;
  appendVectorData(*raw, *eventBuffer_);
  transferUnderWay_ = raw->empty() || raw->getLastDataChunk().data.size() == held;
  if (raw->empty()) return;
  auto const newest = raw->getLastDataChunk().continuousTime.lastTimestamp;
  // An event that completed no vector (the first frames of a larger one) brings no time.
  bool const arrived = !transferUnderWay_;
  // A vector of the path older than its vector before: the device's clock was set back. It is taken as a newer
  // one would be, instead of every vector until the new time has caught up with the old. (The vector before is
  // read from the data: shrinkToLast clears the chunk's continuous time.)
  bool const setBack = arrived && newest < before;
  if (setBack) warnDeviceTimeWentBack(path, before, newest, raw->getTimeBase(), "takes its vectors anew from there");
  // Newer than the path's own vector before, not than the newest of every path: the result nodes of one
  // readout carry one device time, and each of them is taken.
  bool const newer = arrived && (held == 0 || newest > before);
  std::lock_guard lock(stateMutex);
  if (newer || setBack) {
    lastTimestamp_ = setBack ? newest : std::max(lastTimestamp_, newest);
    shrinkToLast(*raw);
    ++transformCount_;
  }
}

void QuantumAnalyzerModule::transformAll() {
  if (transformCount_ <= appliedCount_) return;
  appliedCount_ = transformCount_;
  for (auto const& [path, node] : rawTree_) {
    auto raw = std::dynamic_pointer_cast<QxData<CoreVectorData>>(node);
    if (!raw || raw->empty() || raw->getLastDataChunk().data.empty()) continue;
    auto out = getCreateNode(resultTree_, path);
    if (!out) continue;
    bool newRecord = out->empty() || out->getLastDataChunk().data.empty();
    // Another vector (newer, or older after the device's clock was set back) opens a record; the same one
    // transformed anew joins the record it opened.
    if (!newRecord && raw->getLastDataChunk().data.back().timestamp != out->getLastDataChunk().data.back().timestamp) {
      setFlags(*out->getLastDataChunk().header, CHUNK_FINISHED, true);
      newRecord = true;
    }
    if (newRecord) {
      out->growBy(1);
      out->getLastDataChunk().header = makeChunkHeader();
    }
    copyLastWithTransformations(*raw, *out);
    out->getLastDataChunk().continuousTime.lastTimestamp = transformCount_;
  }
  std::lock_guard lock(stateMutex);
  resultsChanged_ = true;
}

std::shared_ptr<QxData<CoreVectorData>> QuantumAnalyzerModule::getCreateNode(CoreNodeTree& tree,
                                                                             std::string const& path) {
  auto found = tree.find(path);
  if (found == tree.end()) {
    auto node = std::make_shared<QxData<CoreVectorData>>(true);
    node->setTimeBase(session().getTimeBase(path));
    node->setChunked(true);
    node->setName(path);
    found = tree.insert({path, node}).first;
  }
  return std::dynamic_pointer_cast<QxData<CoreVectorData>>(found->second);
}

void QuantumAnalyzerModule::shrinkToLast(QxData<CoreVectorData>& node) {
  auto& chunk = node.getLastDataChunk();
  if (chunk.data.size() < 2) return;
  CoreVectorData last = chunk.data.back();
  chunk.clear();
  chunk.data.push_back(std::move(last));
}

std::shared_ptr<ChunkHeader> QuantumAnalyzerModule::makeChunkHeader() {
  ChunkHeader header(lastTimestamp_, "");
  if (header.systemTime > cachedHeader_.systemTime + 1'000'000) {
    cachedHeader_ = header;
    cachedHeader_.name = chunkNameGenerator->get(lastTimestamp_);
  }
  return std::make_shared<ChunkHeader>(cachedHeader_);
}

void QuantumAnalyzerModule::copyLastWithTransformations(QxData<CoreVectorData>& raw,
                                                        QxData<CoreVectorData>& out) const {
  if (raw.empty() || out.empty() || raw.getLastDataChunk().data.empty()) return;
  CoreVectorData const& source = raw.getLastDataChunk().data.back();
  auto& chunk = out.getLastDataChunk();
  chunk.data.emplace_back();
  CoreVectorData& target = chunk.data.back();
  target.updateFrom(source);
  if (source.elementType != QXVET_COMPLEX_DOUBLE) return;
  auto const& bytes = source.vectorData();
  std::size_t const size = bytes ? bytes->size() : 0;
  if (size % sizeof(std::complex<double>) != 0) {
    TOLVA_LOG(warning) << "Vector of " << raw.getName() << " holds " << size
                       << " bytes, no whole number of complex values; published unchanged.";
    return;
  }
  std::size_t const count = size / sizeof(std::complex<double>);
  double const theta = rotation_ * 3.141592653589793 / 180.0;
  double const c = std::cos(theta);
  double const s = std::sin(theta);
  double const shiftI = shiftI_;
  double const shiftQ = shiftQ_;
  double const scalingI = scalingI_;
  double const scalingQ = scalingQ_;
  // One pass from the received bytes into the record's own buffer, which it
  // then takes as it is (neither buffer need be aligned for doubles).
  CoreVectorData::Bytes turned = takeVectorBuffer(size);
  turned.resize(size);
  std::uint8_t const* from = count != 0 ? bytes->data() : nullptr;
  std::uint8_t* to = turned.data();
  for (std::size_t k = 0; k < count; ++k) {
    double part[2];
    std::memcpy(part, from + k * sizeof(part), sizeof(part));
    double const re = part[0] + shiftI;
    double const im = part[1] + shiftQ;
    double const value[2] = {scalingI * (c * re - s * im), scalingQ * (s * re + c * im)};
    std::memcpy(to + k * sizeof(value), value, sizeof(value));
  }
  target.setVectorBytes(QXVET_COMPLEX_DOUBLE, std::move(turned));
}

void QuantumAnalyzerModule::transferDataTo(detail::ObserverPtr<CoreNodeTree> const& observer) {
  saver_->handleSaveOnRead(resultTree_, deviceType_);
  if (!observer) BOOST_THROW_EXCEPTION(Exception("Attempt to use uninitialized ObserverPtr"));
  handOverRecords(resultTree_, *observer, finished, false);
}

void QuantumAnalyzerModule::readSpecifics(CoreNodeTree& tree) {
  readResults(*this, readLock_, tree,
              [this](detail::ObserverPtr<CoreNodeTree> const& observer) { transferDataTo(observer); });
}

std::optional<std::shared_ptr<ModuleSigInfo>> QuantumAnalyzerModule::subscribeDetail(PathSignalPair const& pair,
                                                                                     bool) {
  deviceType_ = LazyDeviceType(BasicCoreModule::deviceType(extractDeviceFromPath(pair.path)));
  pendingPaths_.push_back(pair.path);
  return std::shared_ptr<ModuleSigInfo>();
}

std::optional<DeviceType> QuantumAnalyzerModule::savedNodesDeviceType(DeviceType const&) { return deviceType_.get(); }

}  // namespace tolva
