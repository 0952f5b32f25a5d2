/*
 * Builds the library's exceptions, renders them as diagnostic text and reduces them to result
 * codes. An exception pairs an error code with a message; after construction only append changes
 * the message. While what returns the exception's own message, info follows attached nested
 * exceptions inwards and renders the one it ends at. The client exceptions in the second half go
 * through ClientException, which derives both the error code and the text from one result code, so
 * the two agree.
 */
#include "base/errors/exception.h"

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/logger_sinks.h"
#include "tolva_build_paths.h"

namespace tolva {
namespace {

// Bounds the walk in info, so that a chain of nested exceptions that leads back to itself still
// ends.
constexpr int maxNestingSteps = 512;

// Throw sites record absolute file names; below the source root they read as
// paths inside the source tree.
std::string shortSourceName(std::string const& file) {
  std::string const canonical = logging::makeCanonicalSourceFileName(file);
  constexpr std::string_view root = TOLVA_SOURCE_ROOT;
  if (canonical.starts_with(root)) {
    return canonical.substr(root.size());
  }
  return canonical;
}

std::string render(Exception const& e) {
  std::string text = e.what();  // the message up to its first NUL
  char const* const* file = boost::get_error_info<boost::throw_file>(e);
  int const* line = boost::get_error_info<boost::throw_line>(e);
  // Boost holds -1 as the line until a throw location is attached, so an exception raised by a
  // plain throw renders as its message alone.
  if (file != nullptr && *file != nullptr && line != nullptr && *line != -1) {
    text += "\nSource: ";
    text += shortSourceName(*file);
    text += ":";
    text += std::to_string(*line);
  }
  return "Exception: " + text;
}

// Rethrows because an exception_ptr shows its type only to a catch clause. Exception derives from
// std::exception, so its handler has to stand first; otherwise the source location would be lost.
std::string renderPointer(boost::exception_ptr const& pointer) {
  try {
    boost::rethrow_exception(pointer);
  } catch (Exception const& e) {
    return render(e);
  } catch (std::exception const& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: <unknown exception type>";
  }
}

}  // namespace

Exception::Exception() : Exception(std::string("QXException")) {}

Exception::Exception(std::string message)
    : code_(make_error_code(QX_ERROR_GENERAL)), message_(std::move(message)) {}

// The text includes the category, as error_code::to_string yields "<category>:<value>".
Exception::Exception(boost::system::error_code const& code)
    : code_(code), message_("QXException with status code: " + code.to_string()) {}

Exception::Exception(boost::system::error_code const& code, std::string message)
    : code_(code), message_(std::move(message)) {}

Exception::~Exception() = default;

char const* Exception::what() const noexcept { return message_.c_str(); }

// May reallocate the message, so a pointer obtained earlier from what() must not be used
// afterwards.
void Exception::append(std::string const& text) { message_ += text; }

std::string Exception::info() const {
  auto const* nested = boost::get_error_info<boost::errinfo_nested_exception>(*this);
  // An attached but empty pointer counts as no nesting, since rethrow_exception requires a
  // non-null one.
  if (nested == nullptr || !*nested) {
    return render(*this);
  }
  boost::exception_ptr current = *nested;
  // With A holding B and B holding C, current starts at B, step 1 moves it to C, and step 2 finds
  // nothing inside C and stops. A longer chain ends after 511 steps, and the exception reached by
  // then is rendered.
  for (int step = 1; step < maxNestingSteps; ++step) {
    try {
      boost::rethrow_exception(current);
    } catch (boost::exception const& be) {
      auto const* inner = boost::get_error_info<boost::errinfo_nested_exception>(be);
      if (inner == nullptr || !*inner) {
        break;
      }
      current = *inner;
    } catch (...) {
      // Without a boost::exception base there is no place for a nested exception, so this one is
      // the innermost.
      break;
    }
  }
  return renderPointer(current);
}

ErrorKind getKind(Exception const& e) noexcept { return getKind(e.code()); }

namespace special {
QXResult_enum toApiCode(Exception const& e) noexcept {
  auto const code = e.code();
  // A result code passes through with its exact value; codes of other categories keep only their
  // kind, so different codes may end up as the same result.
  if (isApiError(code)) {
    return static_cast<QXResult_enum>(code.value());
  }
  return tolva::toApiCode(getKind(code));
}
}  // namespace special

// The number appears only in the text: 5 gives "QXIOException with status code: 5", while code()
// stays QX_ERROR_GENERAL.
QXIOException::QXIOException(unsigned long number)
    : Exception(make_error_code(QX_ERROR_GENERAL),
                "QXIOException with status code: " + std::to_string(number)) {}

namespace {

// The code is printed in decimal, so QX_ERROR_GENERAL (0x8000) reads "status code: 32768".
std::string clientMessage(std::string const& name, QXResult_enum code) {
  return name + " with status code: " + std::to_string(static_cast<int>(code)) + ". " +
         getApiErrorMessage(code) + ".";
}

// Adds no full stop after the extended text; quoted supplies its own, as in "Extended information:
// Path '/a'.".
std::string clientMessage(std::string const& name, QXResult_enum code, std::string const& extended) {
  return name + " with status code: " + std::to_string(static_cast<int>(code)) + " - " +
         getApiErrorMessage(code) + "." + " Extended information: " + extended;
}

std::string quoted(char const* what, std::string const& value) {
  return std::string(what) + " '" + value + "'.";
}

}  // namespace

ClientException::ClientException(std::string const& name, QXResult_enum code)
    : QXAPIException(make_error_code(code), clientMessage(name, code)) {}

ClientException::ClientException(std::string const& name, QXResult_enum code, std::string const& extended)
    : QXAPIException(make_error_code(code), clientMessage(name, code, extended)) {}

ApiNotFoundException::ApiNotFoundException() : ClientException("QXAPINotFoundException", QX_WARNING_NOTFOUND) {}
ApiNotFoundException::ApiNotFoundException(std::string const& path)
    : ClientException("QXAPINotFoundException", QX_WARNING_NOTFOUND, quoted("Path", path)) {}

ApiInvalidKeywordException::ApiInvalidKeywordException(std::string const& keyword)
    : ClientException("QXAPIInvalidKeywordException", QX_WARNING_KEYWORD, quoted("Keyword", keyword)) {}

ApiTypeMismatchException::ApiTypeMismatchException(std::string const& path)
    : ClientException("QXAPITypeMismatchException", QX_ERROR_NOT_SUPPORTED, quoted("Path", path)) {}

ApiTimeoutException::ApiTimeoutException() : ClientException("QXAPITimeoutException", QX_ERROR_TIMEOUT) {}
ApiTimeoutException::ApiTimeoutException(std::string const& information)
    : ClientException("QXAPITimeoutException", QX_ERROR_TIMEOUT, information) {}

ApiInternalException::ApiInternalException()
    : ClientException("QXAPIInternalException", QX_ERROR_SERVER_INTERNAL) {}
ApiInternalException::ApiInternalException(std::string const& information)
    : ClientException("QXAPIInternalException", QX_ERROR_SERVER_INTERNAL, information) {}

ApiLengthException::ApiLengthException() : ClientException("QXAPILengthException", QX_ERROR_LENGTH) {}
ApiLengthException::ApiLengthException(std::string const& information)
    : ClientException("QXAPILengthException", QX_ERROR_LENGTH, information) {}

// The caller chooses the code here, whereas the sibling classes fix theirs.
ApiServerException::ApiServerException(QXResult_enum code) : ClientException("QXAPIServerException", code) {}
ApiServerException::ApiServerException(QXResult_enum code, std::string const& information)
    : ClientException("QXAPIServerException", code, information) {}

ApiNullPointerException::ApiNullPointerException()
    : ClientException("QXAPINullPointerException", QX_ERROR_GENERAL) {}

ApiConnectionException::ApiConnectionException()
    : ClientException("QXAPIConnectionException", QX_ERROR_CONNECTION) {}
ApiConnectionException::ApiConnectionException(std::string const& information)
    : ClientException("QXAPIConnectionException", QX_ERROR_CONNECTION, information) {}

// Shares its result code with ApiConnectionException, so only the name in the text tells the two
// apart once the type is gone.
ApiLevelException::ApiLevelException() : ClientException("QXAPILevelException", QX_ERROR_CONNECTION) {}

ApiCommandException::ApiCommandException() : ClientException("QXAPICommandException", QX_ERROR_COMMAND) {}

ApiSampleLossException::ApiSampleLossException(std::string const& information)
    : ClientException("QXAPISampleLossException", QX_ERROR_SAMPLE_LOSS, information) {}

}  // namespace tolva
