/*
 * Writes a GET request as text and reads the response piece by piece from a byte stream. The
 * reader's methods share buffer_ and position_: fill() appends what the stream delivers, the
 * others consume from position_ on, and bytes that arrive early stay there for the next call. Call
 * readHead() first, then either readBody() with that head or, when the socket changes protocol,
 * takeBuffered(). Bad format and exceeded limits go through fail(); a stream that ends too soon
 * raises DISCONNECTED.
 */
#include "broker/http_exchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <kj/debug.h>

namespace tolva::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void fail(std::string const& text) {
  // The recorded position is that of this helper, so the text alone has to tell which check
  // failed. Thrown inside a coroutine, the exception rejects its promise.
  throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(text));
}

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // The test against ' ' comes before strchr, which would otherwise find a NUL byte as the
    // terminator of the list. It also refuses a space before the colon and continuation lines that
    // start with a blank.
    return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

// The block must contain at least one CR LF, because lineEnd is used below without a check for
// npos. readHead() ensures this by passing the text up to and including the CR LF of the last line
// before the empty one.
ResponseHead parseHead(std::string_view block) {
  ResponseHead head;
  auto lineEnd = block.find("\r\n");
  auto const statusLine = block.substr(0, lineEnd);
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    fail("Invalid HTTP status line: " + std::string(statusLine.substr(0, 100)));
  }
  // In "HTTP/1.1 200 OK" the space is at offset 8 and the code at offsets 9 to 11; the reason
  // after it is not kept.
  auto const code = statusLine.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail("Invalid HTTP status code: " + std::string(code));
  }
  // The result needs no check: three decimal digits always parse and fit.
  std::from_chars(code.data(), code.data() + code.size(), head.status);
  auto rest = block.substr(lineEnd + 2);
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    auto const line = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
    if (line.empty()) break;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      fail("Invalid HTTP header line: " + std::string(line.substr(0, 100)));
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  std::size_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Comparing end refuses trailing characters, so "12x" is no size. Signs, leading blanks and
  // overflowing values make from_chars itself report an error. In base 16 "1a" gives 26.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Adds no header of its own, so the caller has to list Host, which HTTP/1.1 requires.
std::string formatGetRequest(std::string_view target, std::vector<Header> const& headers) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\n");
  for (auto const& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  request.append("\r\n");
  return request;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (auto const& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      // The search ends at the first match even when its value is empty; a later header of the
      // same name is not consulted.
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

kj_asio::Hopefully<bool> ResponseReader::fill() {
  // Dropping the consumed bytes moves the rest to the front, which invalidates views into the
  // buffer. The reading loops therefore build their view anew after each fill().
  if (position_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = 0;
  }
  auto const before = buffer_.size();
  buffer_.resize(before + 4096);
  // With a minimum of 1 this returns as soon as some bytes are there; 0 means the stream has
  // ended. The buffer must not be resized while the read is pending, since the stream writes
  // straight into it.
  auto const got = co_await in_.tryRead(buffer_.data() + before, 1, 4096);
  buffer_.resize(before + got);
  co_return got > 0;
}

kj_asio::Hopefully<ResponseHead> ResponseReader::readHead() {
  static constexpr std::string_view end = "\r\n\r\n";
  for (;;) {
    auto const* begin = reinterpret_cast<char const*>(buffer_.data()) + position_;
    std::string_view const pending(begin, buffer_.size() - position_);
    if (auto const found = pending.find(end); found != std::string_view::npos) {
      if (found + end.size() > maxHeaderBytes) break;
      auto head = parseHead(pending.substr(0, found + 2));
      // Only the head and its empty line are consumed. The head holds copies of its strings, so
      // later reads do not affect it.
      position_ += found + end.size();
      co_return head;
    }
    if (pending.size() > maxHeaderBytes) break;
    if (!co_await fill()) {
      throw KJ_EXCEPTION(DISCONNECTED, "The connection closed before the HTTP response headers were complete.");
    }
  }
  fail("The HTTP response headers exceed " + std::to_string(maxHeaderBytes) + " bytes.");
}

kj_asio::Hopefully<std::string> ResponseReader::readLine(std::size_t limit) {
  for (;;) {
    auto const* begin = reinterpret_cast<char const*>(buffer_.data()) + position_;
    std::string_view const pending(begin, buffer_.size() - position_);
    if (auto const found = pending.find("\r\n"); found != std::string_view::npos && found <= limit) {
      position_ += found + 2;
      co_return std::string(pending.substr(0, found));
    }
    if (pending.size() > limit) fail("An HTTP chunk line is too long.");
    if (!co_await fill()) throw KJ_EXCEPTION(DISCONNECTED, "The HTTP response body ended early.");
  }
}

kj_asio::Hopefully<void> ResponseReader::readExactly(std::size_t count, std::vector<kj::byte>& out) {
  while (count > 0) {
    if (position_ == buffer_.size() && !co_await fill()) {
      throw KJ_EXCEPTION(DISCONNECTED, "The HTTP response body ended early.");
    }
    // Takes what is buffered before reading on: for a count of 10 with 4 bytes buffered, it copies
    // 4, fills, and then copies up to 6.
    auto const take = std::min(count, buffer_.size() - position_);
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(position_ + take));
    position_ += take;
    count -= take;
  }
}

kj_asio::Hopefully<std::vector<kj::byte>> ResponseReader::readBody(ResponseHead const& head) {
  std::vector<kj::byte> body;
  auto const tooLarge = "The HTTP response body exceeds " + std::to_string(maxBodyBytes) + " bytes.";
  auto const encoding = head.header("Transfer-Encoding");
  if (encoding && encoding->find("chunked") != std::string::npos) {
    for (;;) {
      auto const line = co_await readLine(1024);
      // A chunk extension after ';' is ignored: "1a;name=x" announces 26 bytes.
      auto const size = parseSize(trim(std::string_view(line).substr(0, line.find(';'))), 16);
      if (!size) fail("Invalid HTTP chunk size: " + line.substr(0, 100));
      // Subtracting avoids the overflow that adding a huge size to body.size() could cause. The
      // difference cannot wrap, because this same check has kept the body within the limit for
      // earlier chunks.
      if (*size > maxBodyBytes - body.size()) fail(tooLarge);
      if (*size == 0) break;
      co_await readExactly(*size, body);
      if (!(co_await readLine(0)).empty()) fail("An HTTP chunk does not end with CR LF.");
    }
    // Counts the trailers together, each with its CR LF, so that many short lines are bounded as
    // well as one long line. Their content is dropped.
    std::size_t trailerBytes = 0;
    for (;;) {  // trailers up to the empty line
      auto const line = co_await readLine(maxHeaderBytes);
      trailerBytes += line.size() + 2;
      if (line.empty()) break;
      if (trailerBytes > maxHeaderBytes) fail("The HTTP trailers exceed " + std::to_string(maxHeaderBytes) + " bytes.");
    }
    co_return body;
  }
  if (auto const length = head.header("Content-Length")) {
    auto const size = parseSize(*length, 10);
    if (!size) fail("Invalid HTTP Content-Length: " + length->substr(0, 100));
    // Checked before reserve(), so that a huge announced length does not lead to a huge
    // allocation.
    if (*size > maxBodyBytes) fail(tooLarge);
    body.reserve(*size);
    co_await readExactly(*size, body);
    co_return body;
  }
  // Without a length only the end of the stream ends the body, so this waits for as long as the
  // peer keeps the connection open.
  for (;;) {
    body.insert(body.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_), buffer_.end());
    position_ = buffer_.size();
    if (body.size() > maxBodyBytes) fail(tooLarge);
    if (!co_await fill()) break;
  }
  co_return body;
}

// Whoever goes on using the stream after a protocol switch must handle these bytes first, as the
// stream will not deliver them again. A second call returns nothing unless more was read in
// between.
std::vector<kj::byte> ResponseReader::takeBuffered() {
  std::vector<kj::byte> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(position_), buffer_.end());
  buffer_.clear();
  position_ = 0;
  return rest;
}

}  // namespace tolva::http
