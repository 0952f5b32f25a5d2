// The orchestrator over HTTP/1.1: one GET per socket after the hello. The
// answer is 101, after which the same socket is served as the kernel (or the
// binary message server) the request asked for; or 200 naming the kernel in a
// Cap'n Proto result; or an error status.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "sim/orchestrator/orchestrator_server.h"

namespace tolva::sim {

namespace {

using ErrorCode = tolva_capnp::Orchestrator::ErrorCode;
using KernelResult = tolva_capnp::Result<tolva_capnp::KernelDescriptor, tolva_capnp::Orchestrator::Error>;

// A request head longer than this is refused (431) and the socket closed.
constexpr std::size_t maxHeadBytes = 16384;

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char above 0x7F may become.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text. The carriage return is stripped at the end only, which
// lets parseHead() split at '\n' and accept both line endings.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a broken escape stays as it is. In a query, '+'
// is a blank.
std::string decode(std::string_view text, bool query) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while a trailing
    // "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else if (query && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps empty pieces: n separators give n + 1 views, and an empty text gives one empty view, so
// the first element exists for every input. The views point into `text`, which has to outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto const end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

char const* reason(unsigned status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Reached when a script sets a status that has no text above; the status line still needs a
    // phrase.
    default:
      return "Status";
  }
}

unsigned statusOf(std::uint16_t errorCode) {
  switch (static_cast<ErrorCode>(errorCode)) {
    case ErrorCode::KERNEL_NOT_FOUND:
    case ErrorCode::DEVICE_NOT_VISIBLE:
      return 404;
    case ErrorCode::ILLEGAL_DEVICE_IDENTIFIER:
    case ErrorCode::BAD_REQUEST:
    case ErrorCode::UNSUPPORTED_API_LEVEL:
      return 400;
    case ErrorCode::DEVICE_IN_USE:
    case ErrorCode::DIFFERENT_INTERFACE_IN_USE:
      return 409;
    // Also takes numbers outside the enum, since a script can set any 16-bit error code.
    default:
      return 500;
  }
}

std::string protocolName(std::uint16_t protocol) {
  switch (static_cast<tolva_capnp::ClientWireProtocol>(protocol)) {
    case tolva_capnp::ClientWireProtocol::BINMSG:
      return "binmsg";
    case tolva_capnp::ClientWireProtocol::CAPNP:
      return "capnp";
  }
  // A scripted number without a name, such as 7, becomes "protocol7", which a client can still
  // offer in its Upgrade header.
  return "protocol" + std::to_string(protocol);
}

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string handOverTo;  // after a 101: the listener that serves the socket

  // Names compare without regard to case, so a header occurs once: setting "connection" after
  // "Connection" replaces the value but keeps the first spelling and position. No value removes
  // the header, and does nothing if it is absent.
  void set(std::string const& name, std::optional<std::string> value) {
    auto const key = lower(name);
    auto it = std::find_if(headers.begin(), headers.end(), [&](auto const& h) { return lower(h.first) == key; });
    if (!value) {
      if (it != headers.end()) headers.erase(it);
    } else if (it != headers.end()) {
      it->second = std::move(*value);
    } else {
      headers.emplace_back(name, std::move(*value));
    }
  }

  // Adds no headers of its own, so Content-Length has to be set before this runs.
  std::string wire() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (auto const& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    return out;
  }
};

std::string resultBytes(LookupAnswer const& answer) {
  capnp::MallocMessageBuilder message;
  writeResult(answer, message.initRoot<KernelResult>());
  // The flat array starts with the segment table, so a reader can take the body as a complete
  // message. `words` owns the memory that `bytes` points to and must live until the copy is made.
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return std::string(reinterpret_cast<char const*>(bytes.begin()), bytes.size());
}

// The head of a request as it came: request line and headers.
struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // `name` must be in lower case, as the stored keys are. The first of several equal headers wins,
  // and a missing one reads as an empty string.
  std::string header(std::string const& name) const {
    for (auto const& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

// Nothing when the head is not an HTTP/1.x request.
std::optional<Request> parseHead(std::string_view head) {
  auto lines = split(head, '\n');
  Request request;
  auto const requestLine = split(trim(lines[0]), ' ');
  // Exactly three pieces are required, so a doubled blank, which makes an empty fourth piece,
  // refuses the request.
  if (requestLine.size() != 3 || requestLine[0].empty() || requestLine[1].empty()) return std::nullopt;
  request.method = std::string(requestLine[0]);
  request.target = std::string(requestLine[1]);
  request.version = std::string(requestLine[2]);
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto const line = trim(lines[i]);
    if (line.empty()) continue;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Splits at the first colon only: "Host: a:80" is stored as "host" with the value "a:80".
    request.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// Serves one request: readHead() fills head_, answer() parses it and sends what respond() builds,
// then the socket is handed over or drained. The continuations capture `this`, so the object must
// outlive the promise of run().
class HttpExchange {
 public:
  HttpExchange(SimConnection& connection, KernelDirectory& directory)
      : connection_(connection), directory_(directory) {}

  kj::Promise<void> run() {
    return readHead().then([this](bool complete) -> kj::Promise<void> {
      if (!complete) {
        // readHead() gives false both for an early end and for a full buffer; the size tells them
        // apart. After an early end no answer is sent.
        if (head_.size() < maxHeadBytes) {
          connection_.close("the client ended the HTTP request early");
          return kj::READY_NOW;
        }
        Response tooLarge;
        tooLarge.status = 431;
        tooLarge.set("Connection", "close");
        tooLarge.set("Content-Length", "0");
        // The rest of the request is read and dropped, so that the answer is
        // not lost to a reset of the socket.
        return send(tooLarge).then([this] {
          // Ends the sending side first, so the client sees the answer finish while its remaining
          // bytes are still being read.
          connection_.stream().shutdownWrite();
          return drain(connection_.stream());
        });
      }
      return answer();
    });
  }

 private:
  // True once the empty line after the headers has arrived; nothing past it
  // is read, since it belongs to the protocol the socket may switch to.
  kj::Promise<bool> readHead() {
    // One byte at a time, because a larger read could swallow the first bytes of the next
    // protocol. Zero bytes means that the client has ended its side.
    return connection_.stream().tryRead(&next_, 1, 1).then([this](size_t got) -> kj::Promise<bool> {
      if (got == 0) return false;
      head_.push_back(static_cast<char>(next_));
      if (head_.ends_with("\r\n\r\n") || head_.ends_with("\n\n")) return true;
      // Tested after the end of the head, so a head of exactly 16384 bytes still passes.
      if (head_.size() >= maxHeadBytes) return false;
      return readHead();
    });
  }

  kj::Promise<void> send(Response const& response) {
    auto const wire = response.wire();
    auto bytes = kj::heapArray<kj::byte>(wire.size());
    std::memcpy(bytes.begin(), wire.data(), wire.size());
    auto promise = connection_.stream().write(bytes.begin(), bytes.size());
    // The write may finish after this function returns, so the promise owns the buffer. Moving the
    // array leaves its bytes at the same address.
    return promise.attach(kj::mv(bytes));
  }

  kj::Promise<void> answer() {
    auto const request = parseHead(head_);
    WireRecord record;
    record.method = "http";
    // The raw head is recorded even when it does not parse; such a record merely has no fields.
    record.payload.assign(head_.begin(), head_.end());
    if (request) {
      record.fields = {
          {"method", request->method}, {"target", request->target}, {"upgrade", request->header("upgrade")}};
    }
    connection_.noteRequest(std::move(record));
    if (connection_.closed()) return kj::READY_NOW;

    auto response = respond(request);
    auto sent = send(response);
    if (response.status == 101 && !response.handOverTo.empty()) {
      // The handover waits until the 101 is written, so the new protocol's bytes cannot get ahead
      // of it. The listener name is copied because `response` is gone by then.
      return sent.then([this, listener = response.handOverTo] { return directory_.handOver(connection_, listener); });
    }
    // The client closes the socket once it has what it needs.
    return sent.then([this] { return drain(connection_.stream()); });
  }

  Response respond(std::optional<Request> const& request) {
    Response response;
    // The default for the answers below; a 101 replaces it with "Upgrade".
    response.set("Connection", "close");
    if (!request) {
      response.status = 400;
      response.set("Content-Length", "0");
      return response;
    }
    if (request->method != "GET") {
      response.status = 405;
      response.set("Allow", "GET");
      response.set("Content-Length", "0");
      return response;
    }
    auto const query = request->target.find('?');
    auto const segments = split(std::string_view(request->target).substr(0, query), '/');
    std::vector<std::string> path;
    for (auto segment : segments) {
      // Decoding after the split keeps an escaped slash ("%2F") inside its segment. Empty segments
      // are dropped, so doubled or trailing slashes do not matter.
      if (!segment.empty()) path.push_back(decode(segment, false));
    }
    std::optional<std::string> deviceId;
    // Two forms match: /api/v1/kernel/qx, and /api/v1/kernel/devid/ followed by an id. Case
    // counts, and the query has already been cut off.
    bool const base = path.size() >= 3 && path[0] == "api" && path[1] == "v1" && path[2] == "kernel";
    if (base && path.size() == 5 && path[3] == "devid") {
      deviceId = path[4];
    } else if (!(base && path.size() == 4 && path[3] == "qx")) {
      response.status = 404;
      response.set("Content-Length", "0");
      return response;
    }

    // Asked for only after the method and path have passed, so a request refused above does not
    // reach the fault plan.
    auto const script = connection_.core().faultPlan(connection_.listener()).takeLookup();
    auto const answer = lookUpKernel(connection_.core(), directory_, deviceId, script ? &*script : nullptr);
    // Stands in when there is no script, so the code below reads `how` without testing for one.
    LookupScript const plain;
    auto const& how = script ? *script : plain;

    std::vector<std::string> offered;
    // Held in a variable because split() returns views into it, which must stay valid through the
    // loop.
    auto const upgradeHeader = request->header("upgrade");
    for (auto token : split(upgradeHeader, ',')) offered.emplace_back(trim(token));
    auto const name = protocolName(answer.protocol);
    // Tokens must match exactly. With a capnp kernel, "Upgrade: binmsg, capnp" leads to 101, while
    // "binmsg" alone gives 200 and a descriptor to connect by.
    bool const upgrade = answer.kind == LookupAnswer::Kind::descriptor && !how.refuseUpgrade &&
                         std::find(offered.begin(), offered.end(), name) != offered.end();

    // A scripted status comes before everything else, so even a 101 can go out without a matching
    // offer.
    if (how.status) {
      response.status = *how.status;
    } else if (answer.kind == LookupAnswer::Kind::error) {
      response.status = statusOf(answer.errorCode);
    } else {
      response.status = upgrade ? 101 : 200;
    }

    if (response.status == 101) {
      response.set("Connection", "Upgrade");
      response.set("Upgrade", name);
      response.set("Tolva-Kernel-Uid", uidText(answer.uid));
      response.set("Tolva-Kernel-Version", answer.version);
      // A scripted 101 on an error or null answer names no listener; answer() then drains the
      // socket instead of handing it over.
      if (answer.kind == LookupAnswer::Kind::descriptor) {
        response.handOverTo = answer.protocol == 0 ? "binmsg" : answer.scope;
      }
    } else {
      // The header names the kernel whatever the body's descriptor says.
      if (response.status == 200 && !answer.scope.empty()) {
        // Computed from the scope, so a scripted uid length changes the body but not this header.
        // The 101 above sends answer.uid itself.
        response.set("Tolva-Kernel-Uid", kernelUidText(answer.scope));
      }
      switch (how.body) {
        case LookupScript::Body::result:
          // A null answer leaves the body empty but keeps the content type. Error answers carry a
          // body as well, with the code and message in it.
          if (answer.kind != LookupAnswer::Kind::null) response.body = resultBytes(answer);
          response.set("Content-Type", "application/capnp");
          break;
        // The explicit length of 16 is needed because the text contains zero bytes, at the first
        // of which a plain C string would end.
        case LookupScript::Body::garbage:
          // A segment table that claims far more than follows.
          response.body = std::string("\x00\x00\x00\x00\xff\xff\x00\x00garbage!", 16);
          response.set("Content-Type", "application/capnp");
          break;
        case LookupScript::Body::none:
          break;
      }
      response.set("Content-Length", std::to_string(response.body.size()));
    }
    // Applied last, so a scripted header overrides those set above, Content-Length included.
    for (auto const& [header, value] : how.headers) response.set(header, value);
    return response;
  }

  SimConnection& connection_;
  KernelDirectory& directory_;
  std::string head_;
  // A member because the pending read writes into it after readHead() has returned.
  kj::byte next_ = 0;
};

}  // namespace

kj::Promise<void> serveOrchestratorHttp(SimConnection& connection, KernelDirectory& directory) {
  auto exchange = kj::heap<HttpExchange>(connection, directory);
  auto done = exchange->run();
  // Ties the exchange to the promise: it lives until the work is done, or until the promise is
  // dropped.
  return done.attach(kj::mv(exchange));
}

}  // namespace tolva::sim
