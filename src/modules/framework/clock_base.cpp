/*
 * Stops a module from recording a signal whose device ticks at another rate than the module's own
 * device. The check on one path takes the device from the path, asks the session for its time base
 * and throws on a mismatch. The check on a whole subscription map runs it on the external entries
 * and ends at the first refusal.
 */
#include "modules/framework/clock_base.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/utils/path_signal_pair.h"
#include "session/client_session.h"

namespace tolva::detail {
namespace {

// A time base (seconds per tick) as the clock rate a user knows it by: "1.8 GHz", "210 MHz".
std::string clockText(double timebase) {
  double const hertz = 1.0 / timebase;
  // Six significant digits hide the rounding of the reciprocal: a time base of 1 / 1.8e9 s prints
  // as "1.8 GHz".
  if (hertz >= 1e9) return fmt::format("{:.6g} GHz", hertz / 1e9);
  if (hertz >= 1e6) return fmt::format("{:.6g} MHz", hertz / 1e6);
  return fmt::format("{:.6g} Hz", hertz);
}

}  // namespace

void refuseOtherClockBase(ClientSession& session, std::string const& module, std::string const& path,
                          std::string const& device, double timebase) {
  auto const other = extractDeviceFromPath(path);
  // These cases pass before the session is asked for a time base.
  if (other.empty() || other == device || device.empty()) return;
  double const otherTimebase = session.getTimeBase(path);
  // Two devices of one clock base report the same time base; a difference in the last digits is rounding.
  if (!(std::isfinite(timebase) && timebase > 0 && std::isfinite(otherTimebase) && otherTimebase > 0)) return;
  // The tolerance is relative because time bases are tiny: 1.8 GHz and 60 MHz differ by only about
  // 1.6e-8 s, yet the limit here is about 5.6e-19 s.
  if (std::abs(otherTimebase - timebase) <= 1e-9 * timebase) return;
  BOOST_THROW_EXCEPTION(QXAPIException(fmt::format(
      "The {} cannot record {}: its device {} ticks at {}, the module's device {} at {}, and the module places "
      "every signal by the ticks of its device. Record signals of devices of one clock base in one module.",
      module, path, other, clockText(otherTimebase), device, clockText(timebase))));
}

void refuseOtherClockBases(ClientSession& session, std::string const& module,
                           std::unordered_map<std::string, PathSubscriptionInfo> const& subscriptions,
                           std::string const& device, double timebase) {
  std::vector<std::string const*> paths;
  for (auto const& [path, info] : subscriptions) {
    if (info.external) paths.push_back(&path);
  }
  // Compares the strings, not the pointers. An unordered map has no fixed order, so without the
  // sort the path named in the error could vary.
  std::sort(paths.begin(), paths.end(), [](auto const* a, auto const* b) { return *a < *b; });
  for (auto const* path : paths) refuseOtherClockBase(session, module, *path, device, timebase);
}

}  // namespace tolva::detail
