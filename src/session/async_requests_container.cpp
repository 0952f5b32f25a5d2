#include "session/async_requests_container.h"

#include "base/logging/log_record.h"
#include "base/utils/regex.h"

namespace tolva {

bool isStreamingNode(std::string const& path) {
  // Never destroyed: module threads use it, and may run on while exit() destroys the statics.
  static auto const* const pattern = new Regex(
      "/dev[0-9]+/(aucarts/[0-9]+/sample|aupolars/[0-9]+/sample|auxins/[0-9]+/sample|boxcars/[0-9]+/sample|"
      "cnts/[0-9]+/sample|demods/[0-9]+/sample|dios/[0-9]+/input|features/code|inputpwas/[0-9]+/wave|"
      "outputpwas/[0-9]+/wave|pids/[0-9]+/stream/(shift|value|error)|scopes/[0-9]+/stream/sample|"
      "scopes/[0-9]+/wave|stats/cmdstream/packetslost|stats/datastream/packetslost)",
      Regex::perl);
  return boost::regex_match(path, *pattern);
}

void AsyncRequestsContainer::addRequest(std::shared_ptr<TimeTracker>& tracker, ApiAsyncCommand command,
                                        std::string const& path, std::uint32_t tag) {
  if (byTag_.contains(tag)) {
    TOLVA_LOG(debug) << "ASYNC: tag=" << tag << " is already tracked, cmd=" << command << ", path=" << path
                     << " - not tracking it again";
    return;
  }
  tracker->updateTime();
  // A remembered miss of this tag would hide the new request.
  memo_.valid = false;
  requests_.push_back(AsyncRequest{command, path, tag, tracker->startIntervalTimer(kAsyncRequestTimeout)});
  byTag_.emplace(tag, std::prev(requests_.end()));
}

AsyncRequestsContainer::Index::iterator AsyncRequestsContainer::find(std::uint32_t tag) {
  if (!(memo_.valid && memo_.tag == tag)) {
    memo_ = Memo{tag, byTag_.find(tag), true};
  }
  return memo_.position;
}

AsyncRequest const& AsyncRequestsContainer::getByTag(std::uint32_t tag) {
  memo_.valid = false;
  auto const found = find(tag);
  return found == byTag_.end() ? placeholder_ : *found->second;
}

void AsyncRequestsContainer::eraseByTag(std::uint32_t tag) {
  auto const found = find(tag);
  if (found == byTag_.end()) {
    return;
  }
  requests_.erase(found->second);
  byTag_.erase(found);
  memo_.valid = false;
}

void AsyncRequestsContainer::eraseExpired(std::shared_ptr<TimeTracker>& tracker) {
  tracker->updateTime();
  while (!requests_.empty() && requests_.front().timer.expired()) {
    auto const& request = requests_.front();
    if (!(request.command == ApiAsyncCommand{6} && isStreamingNode(request.path))) {
      TOLVA_LOG(error) << "ASYNC: no reply for tag=" << request.tag << " within timeout=" << kAsyncRequestTimeout.count()
                       << "s" << ", cmd=" << request.command << ", path=" << request.path << " - stop tracking";
    }
    byTag_.erase(request.tag);
    requests_.pop_front();
    memo_.valid = false;
  }
}

}  // namespace tolva
