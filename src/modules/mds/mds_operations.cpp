// The node operations that the family strategies share.

#include <cstdlib>
#include <iomanip>
#include <sstream>

#include <boost/multiprecision/cpp_bin_float.hpp>

#include "base/logging/log_record.h"
#include "modules/mds/mds_module.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr char const* startTemplate = "/$device$/raw/mds/start";
constexpr char const* readyTemplate = "/$device$/raw/mds/ready";

}  // namespace

bool MultiDeviceSyncModule::checkTsMismatch(double threshold) {
  using Quad = boost::multiprecision::cpp_bin_float_quad;
  if (devicePathers.size() == 1) return true;
  try {
    for (std::size_t j = 0; j + 1 < devicePathers.size(); ++j) {
      // A 64-bit tick count can exceed the 53 bits of a double, so the subtraction is done in the
      // wide type and only the difference is narrowed.
      Quad const tj = Quad(timebase) * Quad(session().getInt(devicePath(j, "/$device$/status/time")));
      Quad const tk = Quad(timebase) * Quad(session().getInt(devicePath(j + 1, "/$device$/status/time")));
      double const d = static_cast<double>(abs(tj - tk));
      if (d > threshold) {
        std::ostringstream text;
        text << "Timestamp mismatch detected (" << std::fixed << std::setprecision(6) << d << "). ";
        printFeedback(text.str());
        return false;
      }
    }
  } catch (std::exception const&) {
    printFeedback("Unable to get timestamp from all devices.");
    return false;
  }
  return true;
}

void MultiDeviceSyncModule::startOperation(Firmware_op_enum op) {
  for (std::size_t i = 0; i < devicePathers.size(); ++i) session().syncSetInt(devicePath(i, startTemplate), op);
}

void MultiDeviceSyncModule::startPhaseSync() {
  for (std::size_t i = 0; i < devicePathers.size(); ++i) {
    session().syncSetInt(devicePath(i, startTemplate), i == 0 ? FW_OP_PHASE_SYNC_FIRST : FW_OP_PHASE_SYNC_OTHER);
  }
}

void MultiDeviceSyncModule::armTimestampSync() {
  for (std::size_t i = 0; i < devicePathers.size(); ++i) {
    session().syncSetInt(devicePath(i, startTemplate), i == 0 ? FW_OP_ARM_FIRST : FW_OP_ARM_OTHER);
  }
}

void MultiDeviceSyncModule::handleFinalize() { startOperation(FW_OP_FINALIZE); }

// Walks from the last device to the first and sums the measured delays on the way. With three VTR
// devices and delays 5, 7 and 9, device 2 gets 5 (the delay of device 0), device 1 gets 5 + 9 =
// 14, and device 0 gets 0. Without VTR only the start operation is written, so the delays that
// TQAWG sets in applyDelay() stay.
void MultiDeviceSyncModule::prepareTimestampSync() {
  std::size_t const n = devicePathers.size();
  std::int32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t const v = n - 1 - i;
    if (deviceFamilies.at(i) == DeviceFamily::VTR) {
      acc += measurementResults.at((v + 1) % n).delay;
      if (v != 0) {
        TOLVA_LOG(status) << "Setting delay for device " << v << " to " << acc;
        session().setInt(devicePath(v, "/$device$/raw/mds/trigdelay"), acc);
      } else {
        session().setInt(devicePath(0, "/$device$/raw/mds/trigdelay"), 0);
      }
    }
    session().syncSetInt(devicePath(v, startTemplate), FW_OP_PREPARE_TIMESTAMP_SYNC);
  }
}

bool MultiDeviceSyncModule::deviceExtClockLocked(unsigned long index) {
  auto const deviceFamily = deviceFamilies.at(index);
  if (deviceFamily == DeviceFamily::TQAWG) {
    return session().getInt(devicePath(index, "/$device$/system/clocks/referenceclock/status")) == 0 &&
           session().getInt(devicePath(index, "/$device$/system/clocks/referenceclock/source")) == 1;
  }
  return session().getInt(devicePath(index, "/$device$/system/extclk")) == 1;
}

// One matching bit within the low eight is enough: mask 6 accepts a ready value of 2. A value of 9
// with mask 1 has the state but still gives false, because the bit of value 8 reports an error.
// The loop goes on after a failure so that the error bits of later devices are seen in the same
// round.
bool MultiDeviceSyncModule::allHaveState(unsigned long stateMask, bool includeFirst) {
  bool result = true;
  for (std::size_t i = includeFirst ? 0 : 1; i < devicePathers.size(); ++i) {
    auto const ready = session().getInt(devicePath(i, readyTemplate));
    auto const bits = static_cast<unsigned long>(ready);
    if (((bits & stateMask) & 0xFFul) == 0) {
      TOLVA_LOG(debug) << devicePathers[i].str("$device$ does not have the state ") << stateMask << " - has "
                       << (bits & 255ul) << " (" << ready << ")";
      result = false;
    }
    if ((bits & 8ul) != 0) {
      TOLVA_LOG(debug) << devicePathers[i].str("Error received from $device$");
      result = false;
      deviceErrorSeen = true;
    }
  }
  return result;
}

}  // namespace tolva
