/*
 * Decodes one queued value message into an event on request, with the weak session pointer telling
 * both the destructor and populate whether the queue behind the message still exists or the handle
 * must let go untouched.
 */
#include "binmsg/binmsg_lazy_node_event.h"

#include "base/errors/client_exceptions.h"
#include "binmsg/api_deserializer.h"

namespace tolva {

BinmsgLazyNodeEvent::BinmsgLazyNodeEvent(UniqueSessionRawSequence message, std::weak_ptr<void const> session)
    : message_(std::move(message)), session_(std::move(session)) {}

BinmsgLazyNodeEvent::~BinmsgLazyNodeEvent() {
  if (session_.expired()) {
    // The queue that held the message is gone with its session.
    message_.detach();
  }
}

void BinmsgLazyNodeEvent::populate(QXEvent& event) {
  if (session_.expired()) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("The session that received this value is closed."));
  }
  ApiDeserializer::fillEvent(*message_, event);
}

}  // namespace tolva
