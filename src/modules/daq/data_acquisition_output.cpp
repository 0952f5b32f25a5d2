// The data acquisition module's grid output: each trigger the spectrum worker returns becomes one row of the
// grids of every recorded signal (the grid writer's work) until the acquisition is complete.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/utils/pather.h"
#include "modules/daq/data_acquisition_module.h"

namespace tolva {

// Rows are written for the records the ready queue returns, one after the other, until it is empty
// or a record ends the pass. outputRecord hands a record to the grid writer with a layout built
// afresh from the current parameters, then updates the row count and the published time from the
// answer. clearRecordsInFlight empties the queues and resets the count of records at the worker
// that this loop counts down.
void DataAcquisitionModule::outputData() {
  if (std::exchange(outputPassEnded, false)) return;
  while (auto record = metaDataQueues.ready->pop()) {
    // A record that outlived a clearing is no longer counted, so the unsigned count is kept from
    // wrapping below 0.
    if (recordsAtWorker > 0) --recordsAtWorker;
    if (record.get() == drainMarker) {
      workerMayHoldRecord = false;
      drainMarker = nullptr;
    }
    bool const more = outputRecord(*record);
    gridWriter.keepSpareRecord(std::move(record));
    if (!more) return;
  }
}

void DataAcquisitionModule::clearRecordsInFlight() {
  detail::clear(metaDataQueues);
  // Read before the count is zeroed; a true left by an earlier clearing stays.
  workerMayHoldRecord = workerMayHoldRecord || recordsAtWorker > 0;
  recordsAtWorker = 0;
  drainMarker = nullptr;
}

detail::GridLayout DataAcquisitionModule::gridLayout() const {
  detail::GridLayout layout;
  // Held at 1 before the cast, which would turn a negative number into a huge unsigned one.
  layout.rows = static_cast<std::uint64_t>(std::max(setting.gridRows, 1));
  layout.columns = static_cast<std::uint64_t>(std::max(setting.gridCols, 1));
  layout.repetitions = std::max<std::uint64_t>(gridRepetitions, 1);
  layout.rowRepetition = setting.gridRowRepetition;
  layout.waterfall = gridWaterfall;
  layout.overwrite = endless && gridOverwrite;
  layout.awgControl = awgcontrol;
  layout.direction = gridDirection;
  layout.mode = gridMode;
  layout.operation = static_cast<GridOperation>(setting.gridOperation);
  layout.spectrum = spectrumEnable;
  layout.overlapped = spectrumOverlapped;
  layout.fftAbsolute = fftAbsolute;
  layout.timebase = deviceTimebase;
  layout.historyLength = historyLength;
  layout.delayTicks = toSignedTicks(setting.delay);
  if (!deviceSerial.empty()) layout.lowpassPath = Pather("device", deviceSerial).str("/$device$/trigger/lowpass");
  return layout;
}

// Writes one trigger's rows; false when the pass ends here.
bool DataAcquisitionModule::outputRecord(detail::TriggerMetaData& record) {
  auto const row = gridWriter.write(record, gridLayout(), subscriptions, gridTree, *chunkNameGenerator,
                                    {gridsStarted.load(), newestTimestamp});
  // Zeroed before this record is added, so a new grid's first row counts as 1.
  if (row.newGrid) rowsDone = 0;
  if (row.rowFraction) rowFraction = *row.rowFraction;
  if (row.abandoned) return false;
  bool const burst = setting.is(TriggerType::burst);
  // Burst acquisitions publish their time at the finish instead.
  if (!burst) lastTimestamp.exchange(newestTimestamp);
  if (!row.preview) rowsDone += 1;
  if (row.gridDone && finalizeLastChunk(row.frameStart, !gridWriter.cutShort())) {
    finished.exchange(true);
    noteSilentSignals({}, true);
    if (burst) lastTimestamp.exchange(newestTimestamp);
    return false;
  }
  return true;
}

}  // namespace tolva
