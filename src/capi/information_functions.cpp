// Versions, result codes and last errors, the debug log, MEM files and time
// stamps: the functions that need no session.

#include <cctype>
#include <string>

#include "base/errors/api_error_code.h"
#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/utils/mem_file.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "capi/connection_holder.h"

namespace tolva {
namespace {

// "YY.MM" of the release.
std::string const& shortVersion() {
  // Built once, on the first call, even when several threads come at once. qxAPIGetVersion hands
  // out a pointer into this string, so it must never change afterwards.
  static std::string const& text = neverDestroyed<std::string>([] {
    std::string const month = std::to_string(MeridanVersion::month);
    // Pads the month to two digits: year 25 and month 3 give "25.03", month 11 gives "25.11".
    return std::to_string(MeridanVersion::year) + "." + (month.size() < 2 ? "0" : "") + month;
  }());
  return text;
}

// The commit as 40 hexadecimal digits; 40 zeros when the build could not
// read it, so that callers always get what the function promises.
std::string const& fullCommitHash() {
  static std::string const& text = neverDestroyed<std::string>([] {
    std::string hash = MeridanVersion::commitHash;
    bool valid = hash.size() == 40;
    // The cast matters: isxdigit is undefined for a negative char. One bad digit keeps valid false
    // for the rest of the loop, and an empty hash has already failed the length test.
    for (char c : hash) valid = valid && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    return valid ? hash : std::string(40, '0');
  }());
  return text;
}

// 1 / 210 MHz, the device clock.
constexpr double secondsPerTick = 1.0 / 210e6;

}  // namespace
}  // namespace tolva

using namespace tolva;

extern "C" {

QXResult_enum qxAPIGetVersion(const char** version) {
  // The caller gets a pointer into the library's own string and must not free it.
  if (version == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  *version = shortVersion().c_str();
  return QX_SUCCESS;
}

QXResult_enum qxAPIGetCommitHash(const char** commitHash) {
  if (commitHash == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  *commitHash = fullCommitHash().c_str();
  return QX_SUCCESS;
}

QXResult_enum qxAPIGetRevision(unsigned int* revision) {
  if (revision == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  *revision = asDecimal(getMeridanVersion());
  return QX_SUCCESS;
}

QXResult_enum qxAPIGetError(QXResult_enum result, const char** buffer, int* base) {
  if (buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return exceptionBarrier(
      [&] {
        *buffer = getApiErrorMessage(result).c_str();
        // The base is optional: a null pointer skips it, while the message is still delivered.
        if (base != nullptr) *base = static_cast<int>(getApiErrorBase(result));
      },
      nullptr);
}

QXResult_enum qxAPIGetLastError(QXConnectionProxy* conn, char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  auto const holder = toConnectionHolder(conn);
  // A dead handle gives an invalid argument here, not QX_ERROR_CONNECTION as in the calls that go
  // through apiExceptionBarrier.
  if (holder == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  // With no message kept, a buffer that is too small leaves the stored error in place, so the same
  // thread can ask again with a larger one. A text of 10 bytes needs a bufferSize of at least 11
  // for its NUL.
  return exceptionBarrier([&] { holder->getLastError(buffer, bufferSize); }, nullptr);
}

void qxAPISetDebugLevel(int32_t severity) {
  // The function returns nothing, so the barrier's code is dropped and a failure to set up the log
  // goes unreported.
  exceptionBarrier(
      [&] {
        logging::initLogs("qxAPI");
        logging::setLogLevel(static_cast<logging::Severity>(severity));
      },
      nullptr);
}

void qxAPIWriteDebugLog(int32_t severity, const char* message) {
  if (message == nullptr) return;
  try {
    logging::detail::LogRecord record(static_cast<logging::Severity>(severity));
    if (record.isActive()) record << message;
  } catch (...) {
    // The debug log reports nothing to its caller.
  }
}

QXResult_enum ReadMEMFile(const char* filename, char* buffer, uint32_t bufferSize, int* bytesUsed) {
  if (buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  int result = QX_SUCCESS;
  QXResult_enum const code =
      exceptionBarrier([&] { result = readMEMFile(filename, buffer, bufferSize, bytesUsed); }, nullptr);
  // Two results meet here: the barrier's code for an exception and readMEMFile's own return value.
  // The barrier's goes first, because after an exception result still holds QX_SUCCESS.
  return code != QX_SUCCESS ? code : static_cast<QXResult_enum>(result);
}

// Converts device clock ticks to seconds: 105,000,000 ticks give about 0.5. Counts above 2^53 are
// rounded when they become a double.
double qxAPISecondsTimeStamp(uint64_t timeStamp) {
  double seconds = 0.0;
  exceptionBarrier([&] { seconds = static_cast<double>(timeStamp) * secondsPerTick; }, nullptr);
  return seconds;
}

}  // extern "C"
