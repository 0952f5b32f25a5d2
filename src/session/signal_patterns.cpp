/*
 * Defines the shared signal patterns as global references, set up during static initialization.
 * Initializers of globals in other source files must therefore not rely on them, as the order
 * between files is not fixed.
 */
#include "session/signal_patterns.h"
#include "base/utils/never_destroyed.h"

namespace tolva {
namespace {
constexpr auto kOptions = Regex::perl | Regex::icase;
}  // namespace

// Without anchors, the pattern covers a whole path only under a full match; a search would also
// accept longer paths.
Regex const& isDemodSignal = neverDestroyed<Regex>("/dev[0-9]+/demods/[0-9]+/sample", kOptions);
Regex const& isAuxInSignal = neverDestroyed<Regex>("/dev[0-9]+/auxins/[0-9]+/sample", kOptions);
Regex const& isImpSignal = neverDestroyed<Regex>("/dev[0-9]+/imps/[0-9]+/sample", kOptions);
Regex const& isCntSignal = neverDestroyed<Regex>("/dev[0-9]+/cnts/[0-9]+/sample", kOptions);
Regex const& isTriggerStreamsSignal = neverDestroyed<Regex>("/dev[0-9]+/triggers/streams/[0-9]+/sample", kOptions);
Regex const& isPid = neverDestroyed<Regex>("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", kOptions);
Regex const& isBoxcar = neverDestroyed<Regex>("/dev[0-9]+/boxcars/[0-9]+/sample", kOptions);

}  // namespace tolva
