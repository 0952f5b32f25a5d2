#pragma once

#include <memory>
#include <shared_mutex>

namespace tolva::threading {

class Notifier;

namespace detail {

class SharedNotifiable;

// An object that wants to hear from notifiers without being kept alive by them.
// Its destructor detaches it, so a notifier that outlives it notifies nobody.
class Notifiable {
 public:
  Notifiable();
  ~Notifiable();

  Notifiable(Notifiable const&) = delete;
  Notifiable& operator=(Notifiable const&) = delete;

  std::shared_ptr<SharedNotifiable> sharedSelf() const { return shared_; }
  void getNotifiedFrom(Notifier const& notifier) { doGetNotifiedFrom(notifier); }
  int registerNotifier() { return doRegisterNotifier(); }

 protected:
  virtual void doGetNotifiedFrom(Notifier const& notifier) = 0;
  virtual int doRegisterNotifier() = 0;

 private:
  std::shared_ptr<SharedNotifiable> shared_;
};

// The link between notifiers and their target: notifications run under a shared
// lock, detaching waits for them under the exclusive one.
class SharedNotifiable {
 public:
  explicit SharedNotifiable(Notifiable& target) : target_(&target) {}

  void getNotifiedFrom(Notifier const& notifier);
  void detach();

 private:
  Notifiable* target_;
  std::shared_mutex mutex_;
};

}  // namespace detail

// Tells a notifiable object that something arrived. The default notifier is
// empty and does nothing.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(detail::Notifiable& target);

  void notify() const;
  void swap(Notifier& other) noexcept;
  int id() const { return id_; }

 private:
  int id_ = -1;
  std::shared_ptr<detail::SharedNotifiable> shared_;
};

}  // namespace tolva::threading
