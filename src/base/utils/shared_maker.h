#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tolva {

// Mix-in of classes whose objects always live behind a std::shared_ptr. The
// object is fully constructed before `init` runs, so `init` may hand out
// shared_from_this() or start work that refers back to the object.
template <class T>
class SharedMaker {
 public:
  virtual ~SharedMaker() = default;

  template <class... Args>
  static std::shared_ptr<T> makeShared(Args&&... args) {
    std::shared_ptr<T> object;
    if constexpr (std::is_constructible_v<T, Args&&...>) {
      object = std::make_shared<T>(std::forward<Args>(args)...);
    } else {
      // Classes that keep their constructors private befriend SharedMaker<T>.
      object = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
    }
    object->init();
    return object;
  }

  virtual void init() {}
};

}  // namespace tolva
