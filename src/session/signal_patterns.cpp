#include "session/signal_patterns.h"
#include "base/utils/never_destroyed.h"

namespace tolva {
namespace {
constexpr auto kOptions = boost::regex::perl | boost::regex::icase;
}  // namespace

boost::regex const& isDemodSignal = neverDestroyed<boost::regex>("/dev[0-9]+/demods/[0-9]+/sample", kOptions);
boost::regex const& isAuxInSignal = neverDestroyed<boost::regex>("/dev[0-9]+/auxins/[0-9]+/sample", kOptions);
boost::regex const& isImpSignal = neverDestroyed<boost::regex>("/dev[0-9]+/imps/[0-9]+/sample", kOptions);
boost::regex const& isCntSignal = neverDestroyed<boost::regex>("/dev[0-9]+/cnts/[0-9]+/sample", kOptions);
boost::regex const& isTriggerStreamsSignal =
    neverDestroyed<boost::regex>("/dev[0-9]+/triggers/streams/[0-9]+/sample", kOptions);
boost::regex const& isPid = neverDestroyed<boost::regex>("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", kOptions);
boost::regex const& isBoxcar = neverDestroyed<boost::regex>("/dev[0-9]+/boxcars/[0-9]+/sample", kOptions);

}  // namespace tolva
