#include "base/threading/notifier.h"

#include <mutex>
#include <utility>

namespace tolva::threading {
namespace detail {

Notifiable::Notifiable() : shared_(std::make_shared<SharedNotifiable>(*this)) {}

Notifiable::~Notifiable() {
  auto const keep = shared_;
  keep->detach();
}

void SharedNotifiable::getNotifiedFrom(Notifier const& notifier) {
  std::shared_lock lock(mutex_);
  if (target_ != nullptr) {
    target_->getNotifiedFrom(notifier);
  }
}

void SharedNotifiable::detach() {
  std::unique_lock lock(mutex_);
  target_ = nullptr;
}

}  // namespace detail

Notifier::Notifier(detail::Notifiable& target) : id_(target.registerNotifier()), shared_(target.sharedSelf()) {}

void Notifier::notify() const {
  if (shared_) {
    shared_->getNotifiedFrom(*this);
  }
}

void Notifier::swap(Notifier& other) noexcept {
  std::swap(id_, other.id_);
  std::swap(shared_, other.shared_);
}

}  // namespace tolva::threading
