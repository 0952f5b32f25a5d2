#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "modules/triggers/trigger_setting.h"
#include "nodes/vector/rhv_vector_data.h"
#include "tolva/qx_records.h"

namespace tolva {

class ClientSession;

namespace detail {

// Turns the demodulator vector records of RHV instruments, which arrive split
// over events of value type 72, into ordinary demodulator-sample events that the
// module records and triggers on. Per path it assembles records, reports the
// header of each record that starts a new trigger, and replays every completed
// record as events of at most 65536 samples. It also keeps the hold-off of the
// burst trigger, which fires on those headers. Module thread only.
class RhvEventProcessor {
 public:
  using Header = qxcom::RhvDemodData::Header;
  using Report = std::pair<std::string, Header>;

  static constexpr std::size_t kMaxReplaySamples = 65536;

  explicit RhvEventProcessor(ClientSession& session);

  // Feeds one polled event; returns (path, header) when it completed a record
  // whose trigger index differs from the path's previous record.
  std::optional<Report> process(QXEvent const& event);
  // Fills `event` with the next samples of a completed record, as value type 3
  // under the record's path; false when no path holds a completed record. Of
  // several paths, the one whose next sample is oldest.
  bool readNext(QXEvent& event);
  // Empties an event of value type 72 (its data reaches the module only through
  // readNext); false, leaving it alone, for any other event.
  static bool eraseRhvData(QXEvent& event);
  // Forgets the path, whatever its case.
  void erase(std::string const& path);
  // Whether the path's samples come as records this processor replays, whatever its case. Replayed samples
  // carry no DIO bits (0) and their record's trigger source as trigger bits.
  bool replays(std::string const& path) const;
  void clear();
  void clearHoldOffState();
  // The smallest sample step of the paths' last completed records.
  std::optional<std::uint64_t> minTimestampDiff() const;
  // The burst trigger's hold-off: true when the reported record is accepted.
  bool checkHoldOff(Report const& report, TriggerSetting const& setting);

 private:
  class Impl {
   public:
    explicit Impl(ClientSession& session) : session_(session), records_(1) {}
    std::optional<Header> append(QXEvent const& event, std::string const& path);
    bool readNext(QXEvent& event);
    // The timestamp of the next sample readNext replays; none without a completed record.
    std::optional<std::uint64_t> nextTimestamp() const;
    std::optional<std::uint64_t> sampleStep() const {
      return hasSampleStep_ ? std::optional<std::uint64_t>(sampleStep_) : std::nullopt;
    }

   private:
    std::optional<Header> complete(std::string const& path);

    ClientSession& session_;
    std::deque<RhvDemodulatorVectorData> records_;
    std::uint64_t delivered_ = 0;
    std::uint32_t lastTriggerIndex_ = 0;
    bool hasTriggerIndex_ = false;
    std::uint64_t sampleStep_ = 0;
    bool hasSampleStep_ = false;
  };

  std::unordered_map<std::string, Impl> entries_;
  ClientSession& session_;
  std::uint64_t holdOffSkipped_ = 0;
  bool holdOffActive_ = false;
  std::uint64_t holdOffLast_ = 0;
};

}  // namespace detail
}  // namespace tolva
