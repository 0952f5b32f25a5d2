#include "session/signal_patterns.h"

namespace tolva {
namespace {
constexpr auto kOptions = boost::regex::perl | boost::regex::icase;
}  // namespace

boost::regex const isDemodSignal("/dev[0-9]+/demods/[0-9]+/sample", kOptions);
boost::regex const isAuxInSignal("/dev[0-9]+/auxins/[0-9]+/sample", kOptions);
boost::regex const isImpSignal("/dev[0-9]+/imps/[0-9]+/sample", kOptions);
boost::regex const isCntSignal("/dev[0-9]+/cnts/[0-9]+/sample", kOptions);
boost::regex const isTriggerStreamsSignal("/dev[0-9]+/triggers/streams/[0-9]+/sample", kOptions);
boost::regex const isPid("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", kOptions);
boost::regex const isBoxcar("/dev[0-9]+/boxcars/[0-9]+/sample", kOptions);

}  // namespace tolva
