#pragma once

#include <memory>

namespace tolva::utils {

// Base of polymorphic types whose owners copy them through the base.
template <class T>
class Clonable {
 public:
  virtual std::unique_ptr<T> doClone() const = 0;
  virtual ~Clonable() = default;

  std::unique_ptr<T> clone() const { return doClone(); }
};

}  // namespace tolva::utils
