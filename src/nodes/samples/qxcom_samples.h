#pragma once

#include <cstdint>

namespace tolva::qxcom {

// Counter sample as the device protocol lays it out: the trigger comes before
// the counter, unlike the C interface's record.
struct CntSample {
  std::uint64_t timestamp = 0;
  std::uint32_t trigger = 0;
  std::int32_t counter = 0;
};
static_assert(sizeof(CntSample) == 16);

// Trigger sample of the device protocol; same fields and order as the C record.
struct TriggerSample {
  std::uint64_t timestamp = 0;
  std::uint64_t sampletick = 0;
  std::uint32_t trigger = 0;
  std::uint32_t missedtriggers = 0;
  std::uint32_t awgtrigger = 0;
  std::uint32_t dio = 0;
  std::uint32_t sequenceindex = 0;
};

}  // namespace tolva::qxcom
