#pragma once

namespace tolva {

// Reads a memory image of hexadecimal bytes ("@" addresses, "//" and "/* */"
// comments) into `buffer`, which is zeroed first. `bytesUsed`, when given, ends
// as one past the highest offset stored. Returns a QXResult_enum value: success,
// QX_ERROR_FILE (cannot open or read), QX_ERROR_COMMAND (a character the format
// does not allow) or QX_ERROR_LENGTH (a byte beyond the buffer, or a token of
// 4096 digits or more). After a failure the bytes stored so far stay.
int readMEMFile(char const* fileName, char* buffer, unsigned int bufferSize, int* bytesUsed);

}  // namespace tolva
