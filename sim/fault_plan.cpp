#include "sim/fault_plan.h"

#include <charconv>
#include <random>
#include <stdexcept>

namespace tolva::sim {

char const* toString(FaultKind kind) {
  switch (kind) {
    case FaultKind::none: return "none";
    case FaultKind::garbage: return "garbage";
    case FaultKind::stall: return "stall";
    case FaultKind::disconnect: return "disconnect";
    case FaultKind::shortHello: return "shorthello";
    case FaultKind::slowReader: return "slowreader";
    case FaultKind::script: return "script";
    case FaultKind::lookup: return "lookup";
  }
  return "unknown";
}

void FaultPlan::add(FaultSpec spec) {
  if (spec.connections == 0 || spec.kind == FaultKind::none) return;
  std::lock_guard lock(mutex_);
  (spec.kind == FaultKind::lookup ? lookups_ : planned_).push_back(std::move(spec));
}

FaultSpec FaultPlan::takeFrom(std::deque<FaultSpec>& queue) {
  if (queue.empty()) return {};
  auto spec = queue.front();
  if (--queue.front().connections == 0) queue.pop_front();
  spec.connections = 1;
  return spec;
}

FaultSpec FaultPlan::takeNext() {
  std::lock_guard lock(mutex_);
  return takeFrom(planned_);
}

FaultSpec FaultPlan::takeNextWithoutGreeting() {
  std::lock_guard lock(mutex_);
  if (planned_.empty()) return {};
  auto const& next = planned_.front();
  bool const afterGreeting = next.kind == FaultKind::stall || next.kind == FaultKind::disconnect ||
                             next.kind == FaultKind::slowReader ||
                             (next.kind == FaultKind::garbage && next.afterRequest);
  return afterGreeting ? takeFrom(planned_) : FaultSpec{};
}

std::optional<LookupScript> FaultPlan::takeLookup() {
  std::lock_guard lock(mutex_);
  if (lookups_.empty()) return std::nullopt;
  return takeFrom(lookups_).lookup;
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  planned_.clear();
  lookups_.clear();
}

bool FaultPlan::empty() const {
  std::lock_guard lock(mutex_);
  return planned_.empty() && lookups_.empty();
}

std::vector<std::uint8_t> garbageBytes(std::uint64_t seed, std::uint64_t count) {
  std::mt19937_64 engine(seed);
  std::vector<std::uint8_t> out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(engine() >> 56);
  return out;
}

namespace {

std::uint64_t parseNumber(std::string_view key, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("fault: " + std::string(key) + " needs a number, not '" + std::string(text) + "'");
  }
  return value;
}

std::vector<std::uint8_t> parseHex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("fault: hex needs an even number of digits");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (error != std::errc() || end != text.data() + i + 2) {
      throw std::invalid_argument("fault: bad hex digits '" + std::string(text.substr(i, 2)) + "'");
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::uint16_t parseShort(std::string_view key, std::string_view text) {
  auto const value = parseNumber(key, text);
  if (value > 0xFFFF) throw std::invalid_argument("fault: " + std::string(key) + " must be below 65536");
  return static_cast<std::uint16_t>(value);
}

// The keys of a lookup script; false for a key that is none of them.
bool parseLookupKey(std::string_view key, std::string_view value, LookupScript& script) {
  if (key == "code") {
    script.errorCode = parseShort(key, value);
  } else if (key == "message") {
    script.message = std::string(value);
  } else if (key == "null") {
    script.nullResult = parseNumber(key, value) != 0;
  } else if (key == "uid") {
    auto const bytes = parseNumber(key, value);
    if (bytes > 1024) throw std::invalid_argument("fault: uid takes at most 1024 bytes");
    script.uidBytes = static_cast<std::uint32_t>(bytes);
  } else if (key == "protocol") {
    script.protocol = parseShort(key, value);
  } else if (key == "port") {
    script.port = parseShort(key, value);
  } else if (key == "upgrade") {
    script.refuseUpgrade = parseNumber(key, value) == 0;
  } else if (key == "status") {
    auto const status = parseNumber(key, value);
    if (status < 100 || status > 999) throw std::invalid_argument("fault: status must be 100 to 999");
    script.status = static_cast<unsigned>(status);
  } else if (key == "body") {
    if (value == "result") {
      script.body = LookupScript::Body::result;
    } else if (value == "none") {
      script.body = LookupScript::Body::none;
    } else if (value == "garbage") {
      script.body = LookupScript::Body::garbage;
    } else {
      throw std::invalid_argument("fault: body is result, none or garbage, not '" + std::string(value) + "'");
    }
  } else if (key == "header") {
    auto const colon = value.find(':');
    auto const name = value.substr(0, colon);
    if (name.empty()) throw std::invalid_argument("fault: header needs a name");
    std::optional<std::string> text;
    if (colon != std::string_view::npos) text = std::string(value.substr(colon + 1));
    script.headers.emplace_back(std::string(name), std::move(text));
  } else {
    return false;
  }
  return true;
}

}  // namespace

TargetedFault parseFault(std::string_view text) {
  auto const first = text.find(':');
  if (first == std::string_view::npos || first == 0) {
    throw std::invalid_argument("fault: expected TARGET:KIND[:key=value,...], got '" + std::string(text) + "'");
  }
  TargetedFault out;
  out.target = std::string(text.substr(0, first));
  auto rest = text.substr(first + 1);
  auto const second = rest.find(':');
  auto const kind = rest.substr(0, second);
  static constexpr FaultKind kinds[] = {FaultKind::garbage,    FaultKind::stall,      FaultKind::disconnect,
                                        FaultKind::shortHello, FaultKind::slowReader, FaultKind::script,
                                        FaultKind::lookup};
  for (auto candidate : kinds) {
    if (kind == toString(candidate)) out.spec.kind = candidate;
  }
  if (out.spec.kind == FaultKind::none) throw std::invalid_argument("fault: unknown kind '" + std::string(kind) + "'");
  if (second == std::string_view::npos) return out;
  auto options = rest.substr(second + 1);
  while (!options.empty()) {
    auto const comma = options.find(',');
    auto const item = options.substr(0, comma);
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
    auto const equals = item.find('=');
    if (equals == std::string_view::npos) throw std::invalid_argument("fault: expected key=value, got '" + std::string(item) + "'");
    auto const key = item.substr(0, equals);
    auto const value = item.substr(equals + 1);
    if (key == "n") {
      auto n = parseNumber(key, value);
      if (n == 0 || n > 1000000) throw std::invalid_argument("fault: n must be 1 to 1000000");
      out.spec.connections = static_cast<std::uint32_t>(n);
    } else if (key == "request") {
      auto r = parseNumber(key, value);
      if (r == 0) throw std::invalid_argument("fault: request counts from 1");
      out.spec.afterRequest = r;
    } else if (key == "bytes") {
      out.spec.bytes = parseNumber(key, value);
    } else if (key == "seed") {
      out.spec.seed = parseNumber(key, value);
    } else if (key == "hex") {
      out.spec.script = parseHex(value);
    } else if (out.spec.kind == FaultKind::lookup && parseLookupKey(key, value, out.spec.lookup)) {
      // taken
    } else {
      throw std::invalid_argument("fault: unknown key '" + std::string(key) + "'");
    }
  }
  if (out.spec.kind == FaultKind::garbage && out.spec.bytes > (std::uint64_t{1} << 26)) {
    throw std::invalid_argument("fault: at most 64 MiB of garbage");
  }
  return out;
}

}  // namespace tolva::sim
