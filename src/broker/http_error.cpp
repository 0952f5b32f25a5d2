/*
 * Turns failures of the HTTP kernel lookup into ApiConnectionException objects whose text is ready
 * to show. The functions keep no state and only return the exception, so a caller that drops the
 * result reports nothing. Text from the server or from kj goes in as a format argument, so braces
 * in it are printed as they are. Cases that differing versions can explain end with one shared
 * hint.
 */
#include "broker/http_error.h"

#include <fmt/format.h>

namespace tolva {

namespace {

// Follows a full stop and a space in the format strings below, so it has to read as complete
// sentences of its own.
constexpr char const* sameVersionHint =
    "This usually means that the data-server version is newer than the client version. Please make sure client and "
    "server are on the same Meridan version.";

// Copies the text, so the result does not depend on the exception's lifetime. The exception's type
// and source position are left out.
std::string descriptionOf(kj::Exception const& exception) {
  auto const description = exception.getDescription();
  return std::string(description.begin(), description.end());
}

}  // namespace

ApiConnectionException HttpError::unexpectedKjException(kj::Exception const& exception) {
  return ApiConnectionException(descriptionOf(exception));
}

ApiConnectionException HttpError::connectionLost() {
  return ApiConnectionException("While initiating the connection to the data server, the connection was lost.");
}

ApiConnectionException HttpError::unsupportedContentType(kj::StringPtr contentType) {
  return ApiConnectionException(
      fmt::format("The server returned a response with the unsupported content type '{}'. {}",
                  std::string_view(contentType.begin(), contentType.size()), sameVersionHint));
}

ApiConnectionException HttpError::missingContentType() {
  return ApiConnectionException("Server response does not specify the content type.");
}

ApiConnectionException HttpError::cantParseBody(kj::Exception const& exception) {
  return ApiConnectionException(fmt::format("Could not parse data-server HTTP response: {}", descriptionOf(exception)));
}

ApiConnectionException HttpError::httpErrorStatus(boost::beast::http::status status) {
  // The cast makes fmt print the number: status not_found gives "HTTP status code 404".
  return ApiConnectionException(
      fmt::format("The server reported HTTP status code {}", static_cast<unsigned>(status)));
}

ApiConnectionException HttpError::missingUpgradeHeader() {
  return ApiConnectionException("Server HTTP response does not contain an 'Upgrade' header.");
}

ApiConnectionException HttpError::unsupportedUpgradeProtocol(std::string const& protocol) {
  return ApiConnectionException(
      fmt::format("Server requires upgrade to unsupported protocol {}. {}", protocol, sameVersionHint));
}

ApiConnectionException HttpError::missingPort() {
  return ApiConnectionException(fmt::format("The client does not support protocol upgrade. {}", sameVersionHint));
}

ApiConnectionException HttpError::cantParseUidHeader(std::string const& value) {
  return ApiConnectionException(fmt::format("Server UUID '{}' cannot be parsed", value));
}

ApiConnectionException HttpError::uidHeaderMissing() {
  return ApiConnectionException("Server response does not have a UUID header");
}

ApiConnectionException HttpError::invalidKernelVersion(std::string const& value) {
  return ApiConnectionException(fmt::format("Server version '{}' cannot be parsed", value));
}

ApiConnectionException HttpError::missingKernelVersion() {
  return ApiConnectionException("Server did not provide its version");
}

}  // namespace tolva
