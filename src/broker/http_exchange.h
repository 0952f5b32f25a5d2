#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kj/async-io.h>
#include <kj/common.h>

#include "async/hopefully.h"

namespace tolva::http {

// Limits of what a peer may make us hold.
constexpr std::size_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t maxBodyBytes = 8 * 1024 * 1024 * sizeof(std::uint64_t);  // 8 Mi words

using Header = std::pair<std::string, std::string>;

// "GET <target> HTTP/1.1", each header as "name: value", an empty line; every
// line ends with CR LF.
std::string formatGetRequest(std::string_view target, std::vector<Header> const& headers);

struct ResponseHead {
  unsigned status = 0;
  std::vector<Header> headers;

  // The value of the first header of that name (ASCII case-insensitive); an
  // empty value counts as absent.
  std::optional<std::string> header(std::string_view name) const;
};

// Reads one HTTP/1.1 response from a stream it does not own. Malformed input,
// limits exceeded and an early end of the stream are thrown as kj::Exception
// (FAILED or DISCONNECTED) by the coroutines' results.
class ResponseReader {
 public:
  explicit ResponseReader(kj::AsyncInputStream& in) : in_(in) {}

  kj_asio::Hopefully<ResponseHead> readHead();
  // The body framed by Transfer-Encoding chunked, else by Content-Length, else
  // by the end of the stream.
  kj_asio::Hopefully<std::vector<kj::byte>> readBody(ResponseHead const& head);
  // Bytes that arrived after what has been read so far.
  std::vector<kj::byte> takeBuffered();

 private:
  // Reads more bytes into the buffer; false at the end of the stream.
  kj_asio::Hopefully<bool> fill();
  kj_asio::Hopefully<std::string> readLine(std::size_t limit);
  kj_asio::Hopefully<void> readExactly(std::size_t count, std::vector<kj::byte>& out);

  kj::AsyncInputStream& in_;
  std::vector<kj::byte> buffer_;
  std::size_t position_ = 0;
};

}  // namespace tolva::http
