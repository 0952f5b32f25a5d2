#pragma once

#include <string>

#include <boost/beast/http/status.hpp>
#include <kj/exception.h>
#include <kj/string.h>

#include "base/errors/client_exceptions.h"

namespace tolva {

// The failures of the HTTP kernel lookup, all connection errors (0x800C) with
// one wording per case. Built here, thrown or stored by the caller.
struct HttpError {
  static ApiConnectionException unexpectedKjException(kj::Exception const& exception);
  static ApiConnectionException connectionLost();
  static ApiConnectionException unsupportedContentType(kj::StringPtr contentType);
  static ApiConnectionException missingContentType();
  static ApiConnectionException cantParseBody(kj::Exception const& exception);
  static ApiConnectionException httpErrorStatus(boost::beast::http::status status);
  static ApiConnectionException missingUpgradeHeader();
  static ApiConnectionException unsupportedUpgradeProtocol(std::string const& protocol);
  static ApiConnectionException missingPort();
  static ApiConnectionException cantParseUidHeader(std::string const& value);
  static ApiConnectionException uidHeaderMissing();
  static ApiConnectionException invalidKernelVersion(std::string const& value);
  static ApiConnectionException missingKernelVersion();
};

}  // namespace tolva
