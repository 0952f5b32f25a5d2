#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include <boost/exception/exception.hpp>
#include <boost/system/error_code.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/api_error_code.h"
#include "base/errors/error_kind.h"

namespace tolva {

// Base of the library's own exceptions. It is a standard exception (what()) and
// a Boost exception (throw location, attached information such as a nested
// exception), and it carries an error code: a result code of the "qx:api"
// category unless a subsystem says otherwise.
//
// Throw with BOOST_THROW_EXCEPTION so that the location travels along.
class Exception : public std::exception, public boost::exception {
 public:
  Exception();
  explicit Exception(std::string message);
  explicit Exception(boost::system::error_code const& code);
  Exception(boost::system::error_code const& code, std::string message);

  template <class E>
    requires boost::system::is_error_code_enum<E>::value
  Exception(E code, std::string message) : Exception(make_error_code(code), std::move(message)) {}

  ~Exception() override;

  char const* what() const noexcept override;
  void append(std::string const& text);
  boost::system::error_code code() const { return code_; }

  // A diagnostic rendering: "Exception: <message>" of the innermost nested
  // exception, with "\nSource: <file>:<line>" where the throw location is known.
  std::string info() const;

 private:
  boost::system::error_code code_;
  std::string message_;
};

ErrorKind getKind(Exception const& e) noexcept;

namespace special {
// The result code that reports `e` across the C and Python boundaries.
QXResult_enum toApiCode(Exception const& e) noexcept;
}  // namespace special

// Declares an exception class that names a failure. Each has a default
// constructor (message = class name), a constructor from a message, and a
// protected one from a code and a message for its own subclasses.
#define TOLVA_DECLARE_EXCEPTION_BODY(Name, Base, Code)                                              \
 public:                                                                                            \
  explicit Name(std::string message) : Base(make_error_code(Code), std::move(message)) {}          \
                                                                                                    \
 protected:                                                                                         \
  Name(boost::system::error_code const& code, std::string message) : Base(code, std::move(message)) {}

#define TOLVA_DECLARE_EXCEPTION(Name, Base, Code)   \
  class Name : public Base {                        \
   public:                                          \
    Name() : Name(std::string(#Name)) {}            \
    TOLVA_DECLARE_EXCEPTION_BODY(Name, Base, Code)  \
  };

// Classes without a default constructor: the message is always meaningful.
#define TOLVA_DECLARE_EXCEPTION_NO_DEFAULT(Name, Base, Code) \
  class Name : public Base {                                 \
    TOLVA_DECLARE_EXCEPTION_BODY(Name, Base, Code)           \
  };

class QXAPIException : public Exception {
 public:
  QXAPIException() : QXAPIException(std::string("QXAPIException")) {}
  QXAPIException(std::string message, QXResult_enum code) : Exception(code, std::move(message)) {}
  TOLVA_DECLARE_EXCEPTION_BODY(QXAPIException, Exception, QX_ERROR_GENERAL)
};

class QXIOException : public Exception {
 public:
  QXIOException() : QXIOException(std::string("QXIOException")) {}
  QXIOException(std::string message, QXResult_enum code) : Exception(code, std::move(message)) {}
  explicit QXIOException(unsigned long number);
  TOLVA_DECLARE_EXCEPTION_BODY(QXIOException, Exception, QX_ERROR_GENERAL)
};

TOLVA_DECLARE_EXCEPTION(QXDeviceException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXSocketException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXOverflowException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXUnderrunException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXTimeoutException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION_NO_DEFAULT(QXReadOnlyException, Exception, QX_ERROR_READONLY)
TOLVA_DECLARE_EXCEPTION_NO_DEFAULT(QXWriteOnlyException, Exception, QX_ERROR_WRITEONLY)
TOLVA_DECLARE_EXCEPTION(QXNotFoundException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION_NO_DEFAULT(QXInvalidKeywordException, Exception, QX_WARNING_KEYWORD)
TOLVA_DECLARE_EXCEPTION(QXTypeMismatchException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXOutOfRangeException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXInterruptException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXInternalException, Exception, QX_ERROR_SERVER_INTERNAL)
TOLVA_DECLARE_EXCEPTION(QXDeviceNotVisibleException, Exception, QX_ERROR_DEVICE_NOT_VISIBLE)
TOLVA_DECLARE_EXCEPTION(QXDeviceNotFoundException, Exception, QX_ERROR_DEVICE_NOT_FOUND)
TOLVA_DECLARE_EXCEPTION(QXDeviceInUseException, Exception, QX_ERROR_DEVICE_IN_USE)
TOLVA_DECLARE_EXCEPTION(QXDeviceInterfaceException, Exception, QX_ERROR_DEVICE_INTERFACE)
TOLVA_DECLARE_EXCEPTION(QXDeviceConnectionTimeoutException, Exception, QX_ERROR_DEVICE_CONNECTION_TIMEOUT)
TOLVA_DECLARE_EXCEPTION(QXDeviceDifferentInterfaceException, Exception, QX_ERROR_DEVICE_DIFFERENT_INTERFACE)
TOLVA_DECLARE_EXCEPTION(QXDeviceFWException, Exception, QX_ERROR_DEVICE_NEEDS_FW_UPGRADE)
TOLVA_DECLARE_EXCEPTION(QXAWGCompilerException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXAWGOptimizerException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXVersionException, Exception, QX_ERROR_GENERAL)
TOLVA_DECLARE_EXCEPTION(QXIllegalPathException, Exception, QX_ERROR_GENERAL)

}  // namespace tolva
