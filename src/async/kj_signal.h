#pragma once

#include <memory>

#include <kj/async.h>
#include <kj/list.h>

namespace tolva::kj_asio {

// Lets code on one event loop wait for something that other code on the same
// loop announces. The signal has no state of its own: fulfil completes the
// waits that exist at that moment, and a later wait waits for the next one.
// Not for use across threads (see CrossThreadSignal).
class KjSignal {
 public:
  struct BaseNode {
    explicit BaseNode(kj::PromiseFulfiller<void>& fulfiller) : fulfiller(fulfiller) {}
    kj::PromiseFulfiller<void>& fulfiller;
    kj::ListLink<BaseNode> link;
  };
  using Queue = kj::List<BaseNode, &BaseNode::link>;

  // The adapter of one waiting promise; it leaves the queue when that promise is
  // dropped, so a cancelled wait is never fulfilled.
  class Node : public BaseNode {
   public:
    Node(kj::PromiseFulfiller<void>& fulfiller, Queue& queue);
    ~Node();
    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;
    void remove();

   private:
    Queue& queue_;
  };

  KjSignal();
  KjSignal(KjSignal&&) noexcept = default;
  KjSignal& operator=(KjSignal&&) = delete;
  // Rejects what still waits with "Awaited value will not be produced.".
  ~KjSignal();

  kj::Promise<void> wait();
  void fulfill();
  void fulfillOne();
  void reject(kj::Exception&& exception);
  void rejectOne(kj::Exception&& exception);
  bool empty() const;

  Queue& queue() { return *queue_; }
  Queue const& queue() const { return *queue_; }

 private:
  // On the heap so that moving the signal leaves the waiters' references valid.
  std::unique_ptr<Queue> queue_;
};

}  // namespace tolva::kj_asio
