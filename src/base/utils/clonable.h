#pragma once

#include <memory>

namespace tolva::utils {

// Interface of polymorphic objects that can be copied through a base pointer.
template <class T>
class Clonable {
 public:
  virtual ~Clonable() = default;

  std::unique_ptr<T> clone() const { return doClone(); }

 protected:
  virtual std::unique_ptr<T> doClone() const = 0;
};

}  // namespace tolva::utils
