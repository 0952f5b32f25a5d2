#include "session/async_replies_handler.h"

#include "base/logging/log_record.h"
#include "nodes/event/event_access.h"

namespace tolva {

void AsyncRepliesHandler::visit(QXEvent const& event) {
  if (event.valueType != QXVT_ASYNC_REPLY || requests_ == nullptr) {
    return;
  }
  checkEventRecords(event, sizeof(QXAsyncReply));
  for (auto const& reply : viewContent<QXAsyncReply>(event)) {
    ApiAsyncCommand const command{reply.command};
    auto const& request = requests_->getByTag(reply.tag);
    if (request.tag == 0) {
      TOLVA_LOG(error) << "ASYNC: no request tracking with tag=" << reply.tag << ", cmd=" << command << " on path '"
                       << getPath(event) << "'.";
      continue;
    }
    if (request.command != command) {
      TOLVA_LOG(error) << "ASYNC: cmd=" << command << " in reply with tag=" << reply.tag
                       << " does not match cmd=" << request.command << " in the request with the same tag";
    }
    if (reply.resultcode != 0) {
      TOLVA_LOG(error) << "ASYNC: got error=" << reply.resultcode << " reply for request with tag=" << reply.tag
                       << ", cmd=" << command << ", path=" << request.path;
    }
    requests_->eraseByTag(reply.tag);
  }
}

}  // namespace tolva
