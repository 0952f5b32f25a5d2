#pragma once

#include <cstdint>

#include "connection/fair_queue.h"

namespace tolva {

// Extra settings of a session handed through the connection factory to the
// connections it makes. The broker connection gives its flag to every fair
// queue it builds; the Python face sets `yes`, the C face and the
// parameterless session initialisation `no`.
struct AdditionalSessionConfig {
  ReportStreamingError reportStreamingError = ReportStreamingError::no;
};

}  // namespace tolva
