/*
 * Generates the I/O exception classes from one macro and adds a refused-connection exception by
 * hand. The generated classes share QXIOException as base, so one handler catches them all; the
 * refused-connection class belongs to the device family and escapes that handler.
 */
#pragma once

#include <string>

#include "base/errors/exception.h"

namespace tolva {

// The I/O family. Each class can also be built from a bare status number, which
// behaves exactly as QXIOException's number constructor (code 0x8000).
#define TOLVA_DECLARE_IO_EXCEPTION(Name, Code, Prefix)                                                   \
  class Name : public QXIOException {                                                                   \
   public:                                                                                              \
    Name() : QXIOException(make_error_code(Code), #Name) {}                                             \
    explicit Name(std::string const& message) : QXIOException(make_error_code(Code), Prefix + message) {} \
    explicit Name(unsigned long number) : QXIOException(number) {}                                      \
  };

// The Code argument applies to the default and message constructors only: a QXIOTimeoutException
// built from a number carries QX_ERROR_GENERAL, not QX_ERROR_TIMEOUT. Likewise the prefix is added
// only to a given message, so "x" becomes "Illegal bitstream. x" in QXBitstreamException.
TOLVA_DECLARE_IO_EXCEPTION(QXIOInternalException, QX_ERROR_GENERAL, std::string())
TOLVA_DECLARE_IO_EXCEPTION(QXIOTimeoutException, QX_ERROR_TIMEOUT, std::string())
TOLVA_DECLARE_IO_EXCEPTION(QXIOSizeException, QX_ERROR_GENERAL, std::string())
TOLVA_DECLARE_IO_EXCEPTION(QXIOProgramFailedException, QX_ERROR_GENERAL, std::string())
TOLVA_DECLARE_IO_EXCEPTION(QXBitstreamException, QX_ERROR_GENERAL, std::string("Illegal bitstream. "))
TOLVA_DECLARE_IO_EXCEPTION(QXIOFileException, QX_ERROR_GENERAL, std::string())
TOLVA_DECLARE_IO_EXCEPTION(QXIOConnectionResetException, QX_ERROR_GENERAL, std::string())

#undef TOLVA_DECLARE_IO_EXCEPTION

class QXDeviceConnectionRefusedException : public QXDeviceException {
 public:
  QXDeviceConnectionRefusedException()
      : QXDeviceException(make_error_code(QX_ERROR_GENERAL), "QXDeviceConnectionRefusedException") {}
  // The given message replaces the class name in the text.
  explicit QXDeviceConnectionRefusedException(std::string const& message)
      : QXDeviceException(make_error_code(QX_ERROR_GENERAL), message) {}
};

}  // namespace tolva
