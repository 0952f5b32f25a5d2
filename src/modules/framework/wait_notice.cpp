#include "modules/framework/wait_notice.h"

#include <fmt/format.h>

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

}  // namespace tolva::detail
