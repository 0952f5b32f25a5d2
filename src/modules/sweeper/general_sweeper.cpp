#include "modules/sweeper/general_sweeper.h"

#include <chrono>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "modules/sweeper/sweep_support.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {
constexpr std::chrono::milliseconds kStreamPollTimeout{500};
}  // namespace

SweepSetting::SweepSetting()
    : device(SweeperNodes::device.defaultValue),
      start(SweeperNodes::start.defaultValue),
      stop(SweeperNodes::stop.defaultValue),
      loopCount(static_cast<uint64_t>(SweeperNodes::loopCount.defaultValue)),
      endless(SweeperNodes::endless.defaultValue != 0),
      sampleCount(static_cast<uint64_t>(SweeperNodes::sampleCount.defaultValue)),
      settlingTime(SweeperNodes::settlingTime.defaultValue),
      settlingTc(SweeperNodes::settlingTc.defaultValue),
      settlingInaccuracy(SweeperNodes::settlingInaccuracy.defaultValue),
      xMapping(SweeperNodes::xMapping.defaultValue),
      phaseUnwrap(SweeperNodes::phaseUnwrap.defaultValue != 0),
      scan(SweeperNodes::scan.defaultValue),
      order(SweeperNodes::order.defaultValue),
      bandwidth(SweeperNodes::bandwidth.defaultValue),
      maxBandwidth(SweeperNodes::maxBandwidth.defaultValue),
      bandwidthOverlap(SweeperNodes::bandwidthOverlap.defaultValue != 0),
      omegaSuppression(SweeperNodes::omegaSuppression.defaultValue),
      averagingTc(SweeperNodes::averagingTc.defaultValue),
      averagingSample(static_cast<uint64_t>(SweeperNodes::averagingSample.defaultValue)),
      averagingTime(SweeperNodes::averagingTime.defaultValue),
      bandwidthControl(SweeperNodes::bandwidthControl.defaultValue),
      sincFilter(SweeperNodes::sincFilter.defaultValue != 0),
      awgControl(SweeperNodes::awgControl.defaultValue != 0),
      filterMode(static_cast<int32_t>(SweeperNodes::filterMode.defaultValue)),
      startDelay(SweeperNodes::startDelay.defaultValue) {}

DeviceProp::DeviceProp(std::string name) : name(std::move(name)) {}

void DeviceProp::unsubscribeAll() {
  active = false;
  for (auto& demod : demods) demod.subscribed = false;
  for (auto& imp : imps) imp.subscribed = false;
  for (auto& boxcar : boxcars) boxcar.subscribed = false;
  gridPath.clear();
}

StreamBuffer::StreamBuffer() : event_(std::make_unique<QXEvent>()) {}

StreamBuffer::~StreamBuffer() = default;

void StreamBuffer::poll(ClientSession& session) {
  session.pollData(*event_, kStreamPollTimeout);
  processedCount_ = 0;
}

bool StreamBuffer::processed() const { return processedCount_ >= event_->count; }

bool StreamBuffer::empty() const { return event_->valueType == 0 || processed(); }

GeneralSweeper::GeneralSweeper(std::string const& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                               std::string const& baseDirectory, std::string const& factoryText)
    : BasicCoreModule(name, carrier, session, baseDirectory, factoryText),
      gridNode(SweeperNodes::gridNode.defaultValue),
      remainingTime(SweeperNodes::remainingTime.defaultValue),
      saver_(makeModuleSave(carrier, *this, factoryText, this->baseDirectory)),
      dataSaver(*chunkNameGenerator) {
  makeParameters();
}

GeneralSweeper::~GeneralSweeper() {
  // The module thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "GeneralSweeper dtor");
  }
}

void GeneralSweeper::makeParameters() {
  using S = SweeperNodes;
  auto const factory = paramFactory();
  using Self = GeneralSweeper;
  deviceParam = factory.make(S::device).bindReference(settings.device).setCallback(this, &Self::onChangeDevice)
                    .makeAndRegister();
  gridNodeParam =
      factory.make(S::gridNode).bindReference(gridNode).setCallback(this, &Self::onChangeGridNode).makeAndRegister();
  startParam =
      factory.make(S::start).bindReference(settings.start).setCallback(this, &Self::onChangeStart).makeAndRegister();
  stopParam =
      factory.make(S::stop).bindReference(settings.stop).setCallback(this, &Self::onChangeStop).makeAndRegister();
  factory.make(S::loopCount).bindReference(settings.loopCount).setCallback(this, &Self::onRestart).makeAndRegister();
  factory.make(S::endless).bindReference(settings.endless).makeAndRegister();
  factory.make(S::sampleCount)
      .bindReference(settings.sampleCount)
      .setCallback(this, &Self::onChangeSampleCount)
      .makeAndRegister();
  factory.make(S::settlingTime).bindReference(settings.settlingTime).setCallback(this, &Self::onRestart)
      .makeAndRegister();
  settlingTcParam = factory.make(S::settlingTc)
                        .bindReference(settings.settlingTc)
                        .setCallback(this, &Self::onChangeSettlingTc)
                        .makeAndRegister();
  settlingInaccuracyParam = factory.make(S::settlingInaccuracy)
                                .bindReference(settings.settlingInaccuracy)
                                .setCallback(this, &Self::onChangeSettlingInaccuracy)
                                .makeAndRegister();
  xMappingParam = factory.make(S::xMapping).setCallback(this, &Self::onChangeXLog).makeAndRegister();
  factory.make(S::phaseUnwrap).bindReference(settings.phaseUnwrap).setCallback(this, &Self::onRestart)
      .makeAndRegister();
  factory.make(S::scan).bindReference(settings.scan).setCallback(this, &Self::onRestart).makeAndRegister();
  orderParam = factory.make(S::order).setCallback(this, &Self::onChangeFilterOrder).makeAndRegister();
  bandwidthParam =
      factory.make(S::bandwidth).setCallback(this, &Self::onChangeBandwidthOrBandwidthControl).makeAndRegister();
  factory.make(S::maxBandwidth).bindReference(settings.maxBandwidth).setCallback(this, &Self::onRestart)
      .makeAndRegister();
  factory.make(S::bandwidthOverlap)
      .bindReference(settings.bandwidthOverlap)
      .setCallback(this, &Self::onRestart)
      .makeAndRegister();
  factory.make(S::omegaSuppression)
      .bindReference(settings.omegaSuppression)
      .setCallback(this, &Self::onRestart)
      .makeAndRegister();
  factory.make(S::averagingTc).bindReference(settings.averagingTc).setCallback(this, &Self::onRestart)
      .makeAndRegister();
  factory.make(S::averagingSample)
      .bindReference(settings.averagingSample)
      .setCallback(this, &Self::onChangeAveragingSample)
      .makeAndRegister();
  factory.make(S::averagingTime)
      .bindReference(settings.averagingTime)
      .setCallback(this, &Self::onChangeAveraging)
      .makeAndRegister();
  bandwidthControlParam = factory.make(S::bandwidthControl)
                              .setCallback(this, &Self::onChangeBandwidthOrBandwidthControl)
                              .makeAndRegister();
  factory.make(S::sincFilter).bindReference(settings.sincFilter).setCallback(this, &Self::onRestart)
      .makeAndRegister();
  clearHistoryParam =
      factory.make(S::clearHistory).bindReference(clearHistory).setCallback(this, &Self::onRestart).makeAndRegister();
  factory.make(S::historyLength).bindReference(historyLength).makeAndRegister();
  remainingTimeParam = factory.make(S::remainingTime).makeAndRegister();
  awgControlParam =
      factory.make(S::awgControl).bindReference(settings.awgControl).setCallback(this, &Self::onRestart)
          .makeAndRegister();
  factory.make(S::filterMode).bindReference(settings.filterMode).makeAndRegister();
  factory.make(S::startDelay).bindReference(settings.startDelay).setCallback(this, &Self::onRestart)
      .makeAndRegister();
}

bool GeneralSweeper::isSupported(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::KX4:
    case DeviceFamily::VTR:
    case DeviceFamily::JV:
    case DeviceFamily::TQAWG:
    case DeviceFamily::SIMDV:
      return true;
    case DeviceFamily::NONE:
    case DeviceFamily::RHV:
    case DeviceFamily::BQTR:
    case DeviceFamily::RHVACC:
    case DeviceFamily::WRN:
    case DeviceFamily::WOBN:
    case DeviceFamily::UNKNOWN:
      return false;
  }
  return false;  // a mask of several families
}

void GeneralSweeper::pre() {
  BasicCoreModule::pre();
  saver_.addStart(*this);
}

}  // namespace tolva::detail
