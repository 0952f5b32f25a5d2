#pragma once

#include <iterator>
#include <type_traits>
#include <utility>

#include <kj/array.h>
#include <kj/async.h>

#include "async/hopefully.h"
#include "base/utils/exception_or.h"

namespace tolva::kj_asio {

// One record for many: success when none failed, else the first failure, the
// dropped ones listed in the debug log.
utils::ts::ExceptionOr<void> collapseArray(kj::Array<utils::ts::ExceptionOr<void>> const& records);
utils::ts::ExceptionOr<void> collapseArray(kj::Array<utils::ts::ExceptionOr<void>>&& records);

// The values in input order when every record holds one, else the collapsed failure.
template <class T>
  requires(!std::is_void_v<T>)
utils::ts::ExceptionOr<kj::Array<T>> collapseArray(kj::Array<utils::ts::ExceptionOr<T>>&& records) {
  auto collapsed = utils::ts::collapse(records);
  if (collapsed.hasException()) {
    return utils::ts::ExceptionOr<kj::Array<T>>(collapsed.exception());
  }
  auto values = kj::heapArrayBuilder<T>(records.size());
  for (auto& record : records) {
    values.add(std::move(record).unwrap());
  }
  return utils::ts::ExceptionOr<kj::Array<T>>(values.finish());
}

// Waits for every promise, also after an early failure, then collapses the records.
Hopefully<void> joinPromises(kj::Array<kj::Promise<utils::ts::ExceptionOr<void>>>&& promises);

template <class T>
  requires(!std::is_void_v<T>)
Hopefully<kj::Array<T>> joinPromises(kj::Array<kj::Promise<utils::ts::ExceptionOr<T>>>&& promises) {
  return Hopefully<kj::Array<T>>(kj::joinPromises(std::move(promises))
                                     .then([](kj::Array<utils::ts::ExceptionOr<T>>&& records) {
                                       return collapseArray<T>(std::move(records));
                                     }));
}

namespace detail {
template <class P>
struct MappedValue {
  using Type = typename HopefullyTraits<std::remove_cvref_t<P>>::Value;
};
template <class U>
struct MappedValue<kj::Promise<utils::ts::ExceptionOr<U>>> {
  using Type = U;
};
}  // namespace detail

// Starts map(element) for every element in range order, joins the results and
// hands the values, in the same order, to reduce; a failure skips reduce.
template <class Range, class Map, class Reduce>
auto mapReduce(Range&& range, Map&& map, Reduce&& reduce) {
  using Mapped = std::remove_cvref_t<decltype(map(*std::begin(range)))>;
  using U = typename detail::MappedValue<Mapped>::Type;
  auto promises = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<U>>>(
      static_cast<size_t>(std::distance(std::begin(range), std::end(range))));
  for (auto&& element : range) {
    promises.add(kj::Promise<utils::ts::ExceptionOr<U>>(map(element)));
  }
  if constexpr (std::is_void_v<U>) {
    return joinPromises(promises.finish()).then(std::forward<Reduce>(reduce));
  } else {
    return joinPromises<U>(promises.finish()).then(std::forward<Reduce>(reduce));
  }
}

}  // namespace tolva::kj_asio
