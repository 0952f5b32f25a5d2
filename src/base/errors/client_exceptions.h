#pragma once

#include <string>

#include "base/errors/exception.h"

namespace tolva {

// Failures reported with a specific result code. The message is built from the
// class name, the code and the code's text:
//   "<name> with status code: <code>. <text>."
//   "<name> with status code: <code> - <text>. Extended information: <info>"
class ClientException : public QXAPIException {
 public:
  ClientException(std::string const& name, QXResult_enum code);
  ClientException(std::string const& name, QXResult_enum code, std::string const& extended);
};

class ApiNotFoundException : public ClientException {
 public:
  ApiNotFoundException();
  explicit ApiNotFoundException(std::string const& path);
};

class ApiInvalidKeywordException : public ClientException {
 public:
  explicit ApiInvalidKeywordException(std::string const& keyword);
};

class ApiTypeMismatchException : public ClientException {
 public:
  explicit ApiTypeMismatchException(std::string const& path);
};

class ApiTimeoutException : public ClientException {
 public:
  ApiTimeoutException();
  // `information` says what was waited for: the server, the path.
  explicit ApiTimeoutException(std::string const& information);
};

class ApiInternalException : public ClientException {
 public:
  ApiInternalException();
  explicit ApiInternalException(std::string const& information);
};

class ApiLengthException : public ClientException {
 public:
  ApiLengthException();
  explicit ApiLengthException(std::string const& information);
};

class ApiServerException : public ClientException {
 public:
  explicit ApiServerException(QXResult_enum code);
  ApiServerException(QXResult_enum code, std::string const& information);
};

class ApiNullPointerException : public ClientException {
 public:
  ApiNullPointerException();
};

class ApiConnectionException : public ClientException {
 public:
  ApiConnectionException();
  explicit ApiConnectionException(std::string const& information);
};

class ApiLevelException : public ClientException {
 public:
  ApiLevelException();
};

class ApiCommandException : public ClientException {
 public:
  ApiCommandException();
};

class ApiSampleLossException : public ClientException {
 public:
  explicit ApiSampleLossException(std::string const& information);
};

}  // namespace tolva
