#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/utils/clock.h"
#include "nodes/event/event_access.h"

namespace tolva {

// How long a request sent without waiting is tracked for its reply.
inline constexpr std::chrono::seconds kAsyncRequestTimeout{60};

// One request sent under a tag, waiting for its asynchronous reply.
struct AsyncRequest {
  ApiAsyncCommand command{};
  std::string path;
  std::uint32_t tag = 0;
  IntervalTimer timer;
};

// The tagged requests of one session, oldest first, looked up by tag. A
// request stays until its reply ends its tracking or until it is 60 s old.
// Used on its session's thread only.
class AsyncRequestsContainer {
 public:
  AsyncRequestsContainer() = default;
  AsyncRequestsContainer(AsyncRequestsContainer const&) = delete;
  AsyncRequestsContainer& operator=(AsyncRequestsContainer const&) = delete;

  // Tracks a request from now on (the tracker is brought to the present). A
  // tag that is already tracked keeps its older request; the new one is not
  // tracked, so that list and lookup never disagree.
  void addRequest(std::shared_ptr<TimeTracker>& tracker, ApiAsyncCommand command, std::string const& path,
                  std::uint32_t tag);
  // The request of the tag, or a placeholder whose tag is 0.
  AsyncRequest const& getByTag(std::uint32_t tag);
  // Ends the tracking of the tag; an unknown tag changes nothing.
  void eraseByTag(std::uint32_t tag);
  bool empty() const { return requests_.empty(); }
  std::size_t size() const { return requests_.size(); }
  // Forgets every request whose 60 s have passed, oldest first, with an error
  // line for each (unless it asked a streaming node for its value: those
  // rarely answer).
  void eraseExpired(std::shared_ptr<TimeTracker>& tracker);

 private:
  using List = std::list<AsyncRequest>;
  using Index = std::map<std::uint32_t, List::iterator>;

  Index::iterator find(std::uint32_t tag);

  AsyncRequest placeholder_;
  List requests_;
  Index byTag_;
  // The last lookup, so that a getByTag followed by eraseByTag of the same tag
  // searches once. Dropped whenever a request goes.
  struct Memo {
    std::uint32_t tag = 0;
    Index::iterator position;
    bool valid = false;
  } memo_;
};

// Whether a path is a node that streams data (demodulator samples, scope
// waves, PID streams and the like); its whole text, with case.
bool isStreamingNode(std::string const& path);

}  // namespace tolva
