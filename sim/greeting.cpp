#include "sim/greeting.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <stdexcept>

#include "base/utils/version/meridan_version.h"

namespace tolva::sim {

std::string HelloSpec::defaultMrVer() { return MeridanVersion::versionString; }

std::uint64_t defaultRevision() {
  auto const version = getMeridanVersion();
  return (version.year() % 100) * 10000000ull + (version.month() % 100) * 100000ull + version.build() % 100000ull;
}

std::string binmsgBanner(std::uint64_t revision, bool olderServer) {
  auto const year = revision / 10000000ull % 100;
  auto const month = revision / 100000ull % 100;
  std::string monthText = std::to_string(month);
  if (monthText.size() < 2) monthText.insert(0, "0");
  return std::string(olderServer ? "qxServer V" : "qxDataServer V") + std::to_string(year) + "." + monthText +
         " revision " + std::to_string(revision) + "\n";
}

namespace {

// A text as a JSON string.
void putJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char const c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// An enumerant by its name, a number the schema does not name as that number.
void putEnumerant(std::string& out, std::uint16_t value, std::initializer_list<char const*> names) {
  if (value < names.size()) {
    putJsonString(out, names.begin()[value]);
  } else {
    out += std::to_string(value);
  }
}

}  // namespace

std::vector<std::uint8_t> kernelHello(HelloSpec const& spec) {
  // The hello travels as the JSON object of its fields, then a line feed,
  // spaces up to byte 254 and a NUL as byte 255.
  std::string text = "{\"kind\":";
  putEnumerant(text, static_cast<std::uint16_t>(spec.kind), {"unknown", "orchestrator", "qrb", "client"});
  text += ",\"protocol\":";
  putEnumerant(text, static_cast<std::uint16_t>(spec.protocol), {"unknown", "capnp", "http"});
  text += ",\"schema\":";
  putJsonString(text, spec.schema);
  if (spec.mrVer) {
    text += ",\"mrVer\":";
    putJsonString(text, *spec.mrVer);
  }
  text += '}';
  if (text.size() > helloLength - 2) {
    throw std::invalid_argument("hello: its fields take " + std::to_string(text.size()) + " bytes, more than the " +
                                std::to_string(helloLength - 2) + " a hello holds");
  }
  std::vector<std::uint8_t> out(helloLength, ' ');
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\n';
  out[helloLength - 1] = 0;
  return out;
}

std::optional<SwitchLine> parseSwitchLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  SwitchLine out;
  out.text = std::string(line);
  if (line == "proto bin") {
    out.olderLevel = 1;
    return out;
  }
  if (line == "proto bin 0") {
    out.olderLevel = 0;
    return out;
  }
  std::string_view rest;
  if (line.starts_with("proto bin v4 r")) {
    out.v4 = true;
    rest = line.substr(14);
  } else if (line.starts_with("proto bin r")) {
    rest = line.substr(11);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  std::uint32_t revision = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), revision);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  out.revisionGiven = true;
  out.clientRevision = revision;
  return out;
}

}  // namespace tolva::sim
