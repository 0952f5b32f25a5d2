#pragma once

#include <kj/compat/http.h>

namespace tolva::kj_asio {

// The process-wide table of the HTTP headers the kernel lookup uses; built on
// first use, read-only afterwards, so any thread may use it.
class HttpHeader {
 public:
  static kj::HttpHeaderTable const& defaultTable();
  static kj::HttpHeaderId accept();
  static kj::HttpHeaderId kernelUid();
  static kj::HttpHeaderId kernelVersion();
  // A new, empty header set bound to the table.
  static kj::HttpHeaders make();
};

}  // namespace tolva::kj_asio
