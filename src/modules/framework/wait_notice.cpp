#include "modules/framework/wait_notice.h"

#include <fmt/format.h>
#include <boost/algorithm/string/join.hpp>

#include "base/logging/log_record.h"

namespace tolva::detail {

WaitNotice::WaitNotice(std::string moduleName)
    : moduleName_(std::move(moduleName)), now_([] { return std::chrono::steady_clock::now(); }) {}

void WaitNotice::nothingToMeasure(std::string const& reason) {
  if (said_ && waitedFor_ == reason) return;
  waitedFor_ = reason;
  since_ = now_();
  said_ = true;
  say(reason);
}

void WaitNotice::waitingFor(std::string const& source) {
  auto const now = now_();
  if (waitedFor_ != source || !since_) {
    clear();
    waitedFor_ = source;
    since_ = now;
    return;
  }
  if (said_ || now - *since_ < timeout_) return;
  said_ = true;
  auto const seconds = std::chrono::duration<double>(timeout_).count();
  say(fmt::format("The {} has received no data of {} for {:g} s. It goes on waiting.", moduleName_, source,
                  seconds));
}

void WaitNotice::clear() {
  if (!since_ && waitedFor_.empty()) return;
  waitedFor_.clear();
  since_.reset();
  said_ = false;
  std::lock_guard lock(mutex_);
  text_.clear();
}

std::string WaitNotice::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void WaitNotice::say(std::string const& text) {
  // Kept before it is logged: a reader who has seen the log line finds the notice too.
  {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  TOLVA_LOG(warning) << text;
}

std::string subscribedSignals(std::vector<std::string> const& paths) {
  return fmt::format("its subscribed signal{} {}", paths.size() == 1 ? "" : "s", boost::algorithm::join(paths, ", "));
}

SilentSignals::SilentSignals(std::string moduleName) : moduleName_(moduleName), notice_(std::move(moduleName)) {}

void SilentSignals::restart(TimePoint now) {
  heard_.clear();
  allHeard_ = false;
  since_ = now;
  notice_.clear();
}

void SilentSignals::check(std::vector<std::string> const& subscribed, bool completed, TimePoint now,
                          std::chrono::milliseconds timeout) {
  std::vector<std::string> silent;
  for (auto const& path : subscribed) {
    if (!heard_.contains(path)) silent.push_back(path);
  }
  if (silent.empty()) {
    allHeard_ = !subscribed.empty();
    notice_.clear();
    return;
  }
  // Before the end, a measurement that received nothing at all is the wait notice's to tell.
  if (!completed && silent.size() == subscribed.size()) return;
  bool const one = silent.size() == 1;
  auto const signals = subscribedSignals(silent);
  if (completed) {
    notice_.nothingToMeasure(fmt::format("The {} finished without data of {}: {} nothing during the measurement.",
                                         moduleName_, signals, one ? "it sent" : "they sent"));
  } else if (now - since_ >= timeout) {
    notice_.nothingToMeasure(fmt::format(
        "The {} has received no data of {} for {:g} s while its other subscribed signals sent: what it records "
        "holds none of {} until {}.",
        moduleName_, signals, std::chrono::duration<double>(timeout).count(), one ? "it" : "them",
        one ? "it sends" : "they send"));
  }
}

}  // namespace tolva::detail
