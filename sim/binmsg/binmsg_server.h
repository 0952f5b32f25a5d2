#pragma once

#include <kj/async.h>

#include "sim/connection.h"
#include "sim/greeting.h"

namespace tolva::sim {

// Serves a binary message connection after its banner (a listener sent it; a
// socket upgraded over HTTP had none): reads the client's switch line, closes
// the connection with a log line when the line is malformed, and hands over
// to the session. Resolves when the connection is done.
kj::Promise<void> serveBinmsg(SimConnection& connection);

// The binary message session after a valid switch line: the binary hello,
// then requests and their replies until the client goes. Every request goes
// through SimConnection::noteRequest before it is answered.
kj::Promise<void> runBinmsgSession(SimConnection& connection, SwitchLine const& line);

}  // namespace tolva::sim
