/*
 * Turns the raw records of one demodulator node into statistics for the current grid point.
 * transform connects a NodeDataProcessor, which owns a NodeDataExtractor, to the source; each
 * record passes accept, which skips the settling phase, then enters the statistics, and taken
 * notes the span covered. The processor pushes once sample count and span both meet the averaging
 * settings. A grid point change reaches the extractor by subscription and clears its state. Both
 * objects refer to the shared SweeperParameters store, which must outlive them.
 */
#include "modules/sweeper/node_data_processor.h"

#include <cmath>
#include <optional>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/clock.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "device/device_serial.h"

namespace tolva::detail {

DemodulatorIndex checkSupportedNode(NodePath const& path) {
  static Regex const& demodSample = neverDestroyed<Regex>("demods/([0-9]+)/sample", Regex::perl | Regex::icase);
  boost::smatch match;
  std::string const relative = getRelativePath(path.string());
  if (!boost::regex_match(relative, match, demodSample)) {
    BOOST_THROW_EXCEPTION(QXAPIException("The sweeper only supports demodulator data."));
  }
  try {
    return DemodulatorIndex(std::stoul(match[1].str()));
  } catch (std::out_of_range const&) {
    // The pattern admits a digit string of any length, so a number too large for unsigned long
    // gets the same error as a wrong path.
    BOOST_THROW_EXCEPTION(QXAPIException("The sweeper only supports demodulator data."));
  }
}

namespace {

// Both visit overloads create the statistics on first use, mark the data as seen, test the first
// timestamp, add the samples and note the span. A record is taken or skipped as a whole.
class NodeDataExtractor final : public NodeDataVisitor {
 public:
  NodeDataExtractor(ConstSweeperParameters const& constParameters, SweeperParameters& parameters, double timebase)
      : constParameters(constParameters),
        parameters(parameters),
        timebase(timebase),
        subscription(parameters.subscribeToGridPointIndex([this](uint64_t) { reset(); }, EvalGroup::Default)) {}

  void visit(QXEvent const& event) override {
    if (event.valueType != QXVT_DEMOD_SAMPLE) return;
    if (!statistics) statistics.emplace().init<DemodStatistics>(constParameters.unwrapPhase);
    // Set before the test for an empty record, so that an empty one counts as supported. The
    // statistics already exist whenever this is true, and the processor relies on that when it
    // dereferences them.
    sawData = true;
    if (event.count == 0) return;
    QXDemodSample const* samples = event.value.demodSample;
    uint64_t const t0 = samples[0].timestamp;
    if (!accept(t0)) return;
    for (uint32_t i = 0; i < event.count; ++i) statistics->addData(samples[i]);
    taken(t0, samples[event.count - 1].timestamp);
  }

  void visit(std::vector<RhvDemodulatorVectorData>& records) override {
    if (!statistics) statistics.emplace().init<RhvDemodStatistics>(constParameters.unwrapPhase);
    sawData = true;
    if (records.empty()) return;
    uint64_t const t0 = records.front().extraHeader().timestamp;
    if (!accept(t0)) return;
    for (auto const& record : records) statistics->addData(record);
    auto const& last = records.back();
    auto const pairs = last.getXyView().size();
    // The header stamps the first pair, so 5 pairs with dt 10 from 1000 end at 1040. The test for
    // 0 keeps the unsigned subtraction from wrapping.
    uint64_t const steps = pairs == 0 ? 0 : pairs - 1;
    taken(t0, last.extraHeader().timestamp + last.extraHeader().dt * steps);
  }

  std::optional<NodeStatistics> statistics;
  std::optional<uint64_t> firstTimestamp;
  std::optional<uint64_t> lastTimestamp;
  bool sawData = false;

 private:
  // Whether a record starting at t0 lies past the settling time and the measurement delay of the point.
  bool accept(uint64_t t0) {
    // The first record after a reset fixes the threshold. With a timebase of 0.001 s, a settling
    // time of 0.0105 s and a delay of 0.002 s, a record at 100 gives 100 + 11 + 2 = 113: one at
    // 112 is skipped, one at 113 taken.
    if (!firstValidTimestamp) {
      firstValidTimestamp = t0 + castDoubleTimestamp(std::ceil(parameters.settlingTime() / timebase)) +
                            castDoubleTimestamp(std::ceil(parameters.measurementDelay() / timebase));
    }
    return t0 >= *firstValidTimestamp;
  }

  void taken(uint64_t t0, uint64_t last) {
    if (!firstTimestamp) {
      firstTimestamp = t0;
      // Several nodes can share the store, so the latest first timestamp wins: 500 stays when
      // another node starts at 480.
      auto const set = parameters.lastGridPointSettingTimestamp();
      parameters.setLastGridPointSettingTimestamp(set > t0 ? set : t0);
    }
    lastTimestamp = last;
    parameters.setLastMeasuredTimestamp(last);
  }

  // Forgetting firstValidTimestamp makes the next record start a new settling phase. The
  // statistics object is kept and reset in place with the current unwrapPhase.
  void reset() {
    firstValidTimestamp.reset();
    firstTimestamp.reset();
    lastTimestamp.reset();
    if (statistics) statistics->reset(constParameters.unwrapPhase);
  }

  ConstSweeperParameters const& constParameters;
  SweeperParameters& parameters;
  double timebase;
  std::optional<uint64_t> firstValidTimestamp;
  ScopedSubscription subscription;
};

class NodeDataProcessor {
 public:
  NodeDataProcessor(ConstSweeperParameters const& constParameters, SweeperParameters& parameters, DeviceSerial serial,
                    std::unique_ptr<NodeDataExtractor> extractor, NodePath path, DemodulatorIndex demodulatorIndex)
      : constParameters(&constParameters),
        parameters(&parameters),
        serial(serial),
        extractor(std::move(extractor)),
        output(std::make_unique<data_stream::SourceDefinition<PathStatistics>>()),
        path(std::move(path)),
        demodulatorIndex(demodulatorIndex) {}

  data_stream::Source<PathStatistics> source() const { return output->source(); }

  void operator()(NodeDataRecord record) const {
    extractor->sawData = false;
    record->accept(*extractor);
    if (!extractor->sawData) BOOST_THROW_EXCEPTION(QXAPIException("Unsupported data format in the sweeper."));
    // A demodulator without properties (none are known for it yet) counts with time constant 0.
    double timeConstant = 0.0;
    auto const& properties = parameters->demodulatorsProperties();
    if (auto const found = properties.find(DemodulatorKey(serial, demodulatorIndex)); found != properties.end()) {
      timeConstant = found->second.timeConstant;
    }
    double const byTc = constParameters->averagingTc * timeConstant;
    // The longer demand counts: 15 time constants of 0.01 s ask for 0.15 s, which overrides an
    // averagingTime of 0.1 s. A measured span equal to it is enough.
    double const required = byTc > constParameters->averagingTime ? byTc : constParameters->averagingTime;
    auto const& statistics = *extractor->statistics;
    if (statistics.size() < constParameters->averagingSamples) return;
    double measured = 0.0;
    if (extractor->firstTimestamp && extractor->lastTimestamp) {
      measured = static_cast<double>(*extractor->lastTimestamp - *extractor->firstTimestamp) * timebase();
    }
    if (required > measured) return;
    output->push(PathStatistics(path, statistics));
  }

 private:
  double timebase() const { return constParameters->deviceProps.timebase(serial); }

  ConstSweeperParameters const* constParameters;
  SweeperParameters* parameters;
  DeviceSerial serial;
  // Held by pointer because its subscription captures its address, which has to stay the same when
  // the processor is moved into connect.
  std::unique_ptr<NodeDataExtractor> extractor;
  std::unique_ptr<data_stream::SourceDefinition<PathStatistics>> output;
  NodePath path;
  DemodulatorIndex demodulatorIndex;
};

}  // namespace

data_stream::Source<PathStatistics> transform(data_stream::Source<NodeDataRecord> source, NodePath path,
                                              ConstSweeperParameters const& constParameters,
                                              SweeperParameters& parameters) {
  auto const demodulatorIndex = checkSupportedNode(path);
  auto const serial = DeviceSerial::fromPath(path.string());
  double const timebase = constParameters.deviceProps.timebase(serial);
  auto extractor = std::make_unique<NodeDataExtractor>(constParameters, parameters, timebase);
  parameters.setLastGridPointSettingTimestamp(0);
  NodeDataProcessor processor(constParameters, parameters, serial, std::move(extractor), std::move(path),
                              demodulatorIndex);
  // Taken before the move below, after which processor no longer has its output.
  auto output = processor.source();
  auto link = source.connect(std::move(processor));
  output.attach(std::make_shared<data_stream::ScopedConnection>(std::move(link)));
  return output;
}

}  // namespace tolva::detail
