#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/remote_error_code.h"
#include "tolva/qx_records.h"

namespace tolva {

// An error streamed by the data server for one node.
struct CoreError {
  std::uint64_t timestamp = 0;
  std::string path;
  RemoteErrorCode error;

  CoreError() = default;
  // The path is stored lower-cased; the message keeps exactly `length` bytes.
  // The caller has checked that the message lies inside the record's event.
  explicit CoreError(QXError const& record);
  CoreError(QXEvent const& event, std::size_t index);

  // Throws the error as ApiServerException: with its own code for errors of the
  // "qx:api" category, with the code of its kind otherwise.
  [[noreturn]] void raiseError() const;
};

}  // namespace tolva
