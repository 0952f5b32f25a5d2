/*
 * Maps numeric result codes to their fixed English texts. A code made by make_error_code gets here
 * when its message is asked for: the category casts the number back to the enumeration and calls
 * getApiErrorMessage, which searches the table and falls back to one shared text. Table and
 * fallback are both set up during static initialisation, so lookups have to come after that. Keys
 * must be distinct, because the map keeps a single row per key and drops a repeated one without
 * any error. A code added to the enumeration needs a row here, or its text is the fallback.
 */
#include <string>
#include <unordered_map>

#include "base/errors/api_error_code.h"
#include "base/utils/never_destroyed.h"

namespace tolva {
namespace {

// Built by the static initialiser at load time and never changed afterwards, so
// concurrent readers need no lock.
std::unordered_map<int, std::string> const& apiErrorMessages =
    neverDestroyed<std::unordered_map<int, std::string>>(std::unordered_map<int, std::string>{
        {0x0000, "Success (no error)"},
        {0x4000, "Warning (general)"},
        {0x4001, "FIFO underrun"},
        {0x4002, "FIFO overflow"},
        {0x4003, "Value or node not found"},
        {0x4005, "Keyword could not be resolved"},
        {0x8000, "Error (general)"},
        {0x8001, "USB communication failed"},
        {0x8002, "Memory allocation failed"},
        {0x8003, "Unable to initialize mutex"},
        {0x8004, "Unable to destroy mutex"},
        {0x8005, "Unable to lock mutex"},
        {0x8006, "Unable to unlock mutex"},
        {0x8007, "Unable to start thread"},
        {0x8008, "Unable to join thread"},
        {0x8009, "Unable to initialize socket"},
        {0x800A, "Unable to connect to socket"},
        {0x800B, "Hostname not found"},
        {0x800C, "Connection invalid"},
        {0x800D, "Command timed out"},
        {0x800E, "Command failed internally"},
        {0x800F, "Command failed on the server"},
        {0x8010, "Provided buffer is too small"},
        {0x8011, "Unable to open file or read from it"},
        {0x8012, "There is already a similar item"},
        {0x8013, "Attempt to set a read-only node"},
        {0x8014, "Device is not visible to the server"},
        {0x8015, "Device is already connected to a different server"},
        {0x8016, "Device does not support the specified interface"},
        {0x8017, "Device connection attempt timed out"},
        {0x8018, "Device already connected over a different interface"},
        {0x8019, "Device needs a firmware upgrade"},
        {0x801A, "Data type mismatch. Trying to get data from a poll event with wrong target data type"},
        {0x801B, "Device not found"},
        {0x801C, "Command or provided arguments combination is not supported within this context"},
        {0x801D,
         "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed"},
        {0x801E, "This functionality is not supported on KX4 devices"},
        {0x801F, "Invalid argument received"},
        {0x8020, "Attempt to get a write-only node"},
        {0x9000, "No NACK error - this may indicate a problem in FW or SW, please report"},
        {0x9001, "Requested block address does not belong to any known aperture"},
        {0x9002, "Requested block address belongs to an aperture, but the offset is above the active range"},
        {0x9003, "Requested block address belongs to an aperture, but the offset+length is above the active range"},
        {0x9004, "Write access attempted to a read-only aperture or a read-only node"},
        {0x9005, "Access to the requested register cannot be handled by the firmware (firmware configuration error)"},
        {0x9006, "Number of indices requested on a non-indexed vector node"},
        {0x9007, "Vector transfer header error: received less data than the header size"},
        {0x9008, "Vector transfer header error: indicated frame index is greater than the indicated frame count"},
        {0x9009,
         "Vector transfer header error: the indicated offset and payload length exceeds the indicated overall "
         "length"},
        {0x900A,
         "Vector transfer header error: the indicated number of extra words exceeds the indicated overall length"},
        {0x900B,
         "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
         "transfer has to be ACKed in case its first frame was ACKed)"},
        {0x900C, "Vector transfer error: accessing indexed element outside the current active range"},
        {0x900D, "Vector transfer error: data have different type than expected"},
        {0x900E, "Vector transfer error: data have different length than expected"},
        {0x900F, "Vector transfer error: data have different extra length than expected"},
        {0x9010, "Postponed command execution timeout (e.g. oldest sync command answered on sync queue overflow)"},
        {0x9011, "The accessed resource is not active (should not be needed)"},
        {0x9012, "The accessed resource is busy (e.g. blocked ELF upload during waveform download)"},
        {0x9013,
         "The requested action could not be executed for an unknown reason (e.g. filesystem access error on ELF "
         "upload, or device update, broken link to update server...)"},
        {0x9014,
         "The requested vector read could not be started as there was not enough space in the intermediate queue"},
        {0x9015, "The device is busy processing the current request"},
        {0x9101, "NACK without payload"},
        {0x9102, "Too many pending downstream blocks - should not result in error, please report"},
    });

// A std::string object rather than a literal, because the lookup returns a reference and needs
// something lasting to refer to. It is kept apart from the table so that a miss can be answered
// without adding a row, which would break the rule that the table never changes while other
// threads read it.
std::string const& unknownError = neverDestroyed<std::string>(std::string{"Unknown error code"});

}  // namespace

// Neither a hit nor a miss builds a string, so there is no allocation that could fail inside this
// noexcept function. For example, 0x800D is looked up as 32781 and yields "Command timed out".
// 0x4004 has no row and yields the fallback, even though getApiErrorBase counts it as a warning.
std::string const& getApiErrorMessage(QXResult_enum code) noexcept {
  // The table is keyed by int, and the code may hold a number without an enumerator, since the
  // category casts whatever value it is given. Such a number is simply not found.
  auto const it = apiErrorMessages.find(static_cast<int>(code));
  // Both branches are lvalues of type std::string const, so the conditional yields a reference to
  // the stored object. With a plain literal in one branch it would yield a temporary, and the
  // returned reference would dangle.
  return it == apiErrorMessages.end() ? unknownError : it->second;
}

}  // namespace tolva
