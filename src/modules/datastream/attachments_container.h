#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

namespace tolva {

// Objects that must live as long as something else does (a link of a pipeline, for instance), held by shared
// ownership. The last attached is released first. Move-only; a moved-from container is empty.
class AttachmentsContainer {
 public:
  AttachmentsContainer() = default;
  AttachmentsContainer(AttachmentsContainer const&) = delete;
  AttachmentsContainer& operator=(AttachmentsContainer const&) = delete;
  AttachmentsContainer(AttachmentsContainer&& other) noexcept : elements(std::move(other.elements)) {
    other.elements.clear();
  }
  AttachmentsContainer& operator=(AttachmentsContainer&& other) noexcept {
    if (this != &other) {
      release();
      elements = std::move(other.elements);
      other.elements.clear();
    }
    return *this;
  }
  ~AttachmentsContainer() { release(); }

  void attach(std::shared_ptr<void> element) { elements.push_front(std::move(element)); }

  // Releases the elements front to back: the one attached last goes first. An element whose destruction
  // attaches to this container again is released in the same call.
  void release() noexcept {
    while (!elements.empty()) {
      // Taken out before it is released, so that its destructor sees a consistent list.
      std::shared_ptr<void> element = std::move(elements.front());
      elements.pop_front();
      element.reset();
    }
  }

  bool empty() const { return elements.empty(); }
  std::size_t size() const { return elements.size(); }

 private:
  std::list<std::shared_ptr<void>> elements;
};

}  // namespace tolva
