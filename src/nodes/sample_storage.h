#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

// Sample memory kept from one poll for the next, one vector per node path.
//
// A poll that finds the memory of its path's previous poll writes its samples
// once into place: the vector is as large as the path needed last time, so it
// is not moved while the chunk grows, and its pages are mapped already, so no
// page is faulted in. Fresh memory costs far more than the copies themselves
// at full streaming rates. What is kept is one poll's worth, no more: a new
// set replaces the previous one, and a vector far larger than what its poll
// filled is let go.
//
// Not synchronised: it belongs to one session, used by one thread at a time.
class SampleStorage {
 public:
  // The vector kept for `path`, empty with its capacity, when it holds samples
  // of type T; otherwise an empty vector. A vector is taken once.
  template <class T>
  std::vector<T> take(std::string_view path) {
    std::vector<T> values;
    auto found = kept_.find(path);
    if (found == kept_.end()) {
      return values;
    }
    if (auto* kept = std::any_cast<std::vector<T>>(&found->second)) {
      values = std::move(*kept);
    }
    kept_.erase(found);
    values.clear();
    return values;
  }

  // Keeps the memory of `values` for `path` (the samples go), unless the
  // vector holds more than kMaxSlack times the samples it was filled with.
  template <class T>
  void keep(std::string path, std::vector<T>&& values) {
    std::vector<T> taken = std::move(values);
    if (taken.capacity() == 0 || taken.capacity() > kMaxSlack * taken.size()) {
      return;
    }
    taken.clear();
    kept_.insert_or_assign(std::move(path), std::any(std::move(taken)));
  }

  bool empty() const noexcept { return kept_.empty(); }
  std::size_t size() const noexcept { return kept_.size(); }

 private:
  static constexpr std::size_t kMaxSlack = 4;

  std::map<std::string, std::any, std::less<>> kept_;
};

}  // namespace tolva
