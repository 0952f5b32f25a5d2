#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/utils/exception_or.h"

namespace tolva::utils {

// The producing end of a one-shot hand-over.
template <class T>
class FulfillerImpl {
 public:
  virtual ~FulfillerImpl() = default;
  virtual void fulfill(T&& value) = 0;
  virtual void reject(std::exception_ptr&& exception) = 0;
};

// A fulfiller for threads that wait by blocking. A failure travels inside the
// delivered record, so the reader rethrows the very exception given to reject.
template <class T>
class StdFulfiller final : public FulfillerImpl<T> {
 public:
  using Delivery = std::unique_ptr<ts::ExceptionOr<T>>;

  std::future<Delivery> future() { return promise_.get_future(); }

  void fulfill(T&& value) override {
    promise_.set_value(std::make_unique<ts::ExceptionOr<T>>(std::move(value)));
  }
  void reject(std::exception_ptr&& exception) override {
    promise_.set_value(std::make_unique<ts::ExceptionOr<T>>(std::move(exception)));
  }

 private:
  std::promise<Delivery> promise_;
};

// The reading end: the first get() blocks until the value or failure arrives and
// caches it; later calls answer from the cache. Not synchronised: the first call
// must complete before other threads read.
template <class T>
class StdPromise {
 public:
  explicit StdPromise(std::future<typename StdFulfiller<T>::Delivery> future) : future_(std::move(future)) {}

  T& get() {
    if (!cache_) {
      cache_.emplace(std::move(*future_.get()));
    }
    return cache_->unwrap();
  }

 private:
  std::future<typename StdFulfiller<T>::Delivery> future_;
  std::optional<ts::ExceptionOr<T>> cache_;
};

namespace detail {

template <class T, bool Shared>
class GenericFulfiller;

// Delivers once; later calls do nothing.
template <class T>
class GenericFulfiller<T, false> {
 public:
  explicit GenericFulfiller(std::shared_ptr<FulfillerImpl<T>> target) : target_(std::move(target)) {}

  void fulfill(T&& value) {
    if (auto target = std::exchange(target_, nullptr)) {
      target->fulfill(std::move(value));
    }
  }

  template <class E>
  void reject(E&& exception) {
    if (auto target = std::exchange(target_, nullptr)) {
      target->reject(std::make_exception_ptr(std::remove_cvref_t<E>(exception)));
    }
  }

 private:
  std::shared_ptr<FulfillerImpl<T>> target_;
};

}  // namespace detail

template <class T>
struct PromiseAndFulfiller {
  StdPromise<T> promise;
  detail::GenericFulfiller<T, false> fulfiller;
};

template <class T>
PromiseAndFulfiller<T> makePromiseAndFulfiller() {
  auto target = std::make_shared<StdFulfiller<T>>();
  StdPromise<T> promise(target->future());
  return PromiseAndFulfiller<T>{std::move(promise), detail::GenericFulfiller<T, false>(std::move(target))};
}

}  // namespace tolva::utils
