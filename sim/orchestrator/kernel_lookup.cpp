// Which kernel the orchestrator names for a destination: the kernel listener
// of its scope, or the binary message listener for a device declared so.
#include <cstdio>
#include <stdexcept>

#include "device/device_serial.h"
#include "sim/orchestrator/orchestrator_server.h"

namespace tolva::sim {

namespace {

using ErrorCode = tolva_capnp::Orchestrator::ErrorCode;

// Xors each byte in before multiplying, modulo 2^64. The start value comes from the caller, so one
// text can yield two different hashes. The unsigned char keeps bytes above 0x7F from being
// sign-extended into the upper bits.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// "25.11.7" for the revision 251100007.
std::string calendarVersion(std::uint64_t revision) {
  // For 251100007, dividing by 10000000 leaves 25, dividing by 100000 leaves 2511 and so 11 after
  // the % 100, and the last five digits print as 7, without leading zeros.
  return std::to_string(revision / 10000000ull % 100) + "." + std::to_string(revision / 100000ull % 100) + "." +
         std::to_string(revision % 100000ull);
}

LookupAnswer failure(ErrorCode code, std::string message) {
  LookupAnswer answer;
  answer.kind = LookupAnswer::Kind::error;
  answer.errorCode = static_cast<std::uint16_t>(code);
  answer.message = std::move(message);
  return answer;
}

// The answer from the options and the directory alone, before a script alters it. Without a device
// id the scope stays "qx" and the device list is not consulted.
LookupAnswer plainAnswer(SimCore& core, KernelDirectory const& directory, std::optional<std::string> const& deviceId) {
  auto const& options = core.options();
  std::string scope = "qx";
  bool binmsg = false;
  if (deviceId) {
    try {
      scope = DeviceSerial(*deviceId).toStringLowerCase();
    } catch (std::exception const&) {
      return failure(ErrorCode::ILLEGAL_DEVICE_IDENTIFIER, "Illegal device identifier '" + *deviceId + "'");
    }
    bool known = false;
    for (auto const& device : options.devices) {
      // normalize() puts a slash in front, which substr(1) drops before the comparison with the
      // lower-case serial. The scan goes on after a match, so among equal serials the last one
      // settles the wire.
      if (NodeStore::normalize(device.serial).substr(1) == scope) {
        known = true;
        binmsg = kernelWireOf(device) == KernelWire::binmsg;
      }
    }
    if (!known) return failure(ErrorCode::KERNEL_NOT_FOUND, "No kernel serves device " + scope);
  }
  LookupAnswer answer;
  answer.scope = scope;
  answer.host = options.listenAddress;
  auto const uid = kernelUid(scope);
  answer.uid.assign(uid.begin(), uid.end());
  // Devices on the binary wire share one port, while a kernel's port depends on its scope. The
  // version differs too: calendar form here, the hello's schema there.
  if (binmsg) {
    answer.port = directory.binmsgPort();
    answer.protocol = static_cast<std::uint16_t>(tolva_capnp::ClientWireProtocol::BINMSG);
    answer.version = calendarVersion(options.revision);
  } else {
    answer.port = directory.kernelPort(scope);
    answer.protocol = static_cast<std::uint16_t>(tolva_capnp::ClientWireProtocol::CAPNP);
    answer.version = options.hello.schema;
  }
  return answer;
}

}  // namespace

std::array<std::uint8_t, 16> kernelUid(std::string_view scope) {
  std::array<std::uint8_t, 16> out{};
  auto const high = fnv1a(scope, 0xcbf29ce484222325ull);
  // The second half starts from the first, so the scope alone fixes all 16 bytes. That lets the
  // HTTP side compute the same uid again from the scope.
  auto const low = fnv1a(scope, high ^ 0x9e3779b97f4a7c15ull);
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  // A name-based UUID: version 8, the standard variant.
  out[6] = static_cast<std::uint8_t>(0x80 | (out[6] & 0x0F));
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF. Byte 6 above keeps its
  // low four, so 0x3C becomes 0x8C.
  out[8] = static_cast<std::uint8_t>(0x80 | (out[8] & 0x3F));
  return out;
}

std::string uidText(std::span<std::uint8_t const> uid) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < uid.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping of a UUID. A uid of another length,
    // which a script can ask for, prints as plain hex.
    if (uid.size() == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    std::snprintf(digits, sizeof digits, "%02x", uid[i]);
    out += digits;
  }
  return out;
}

std::string kernelUidText(std::string_view scope) { return uidText(kernelUid(scope)); }

LookupAnswer lookUpKernel(SimCore& core, KernelDirectory const& directory, std::optional<std::string> const& deviceId,
                          LookupScript const* script) {
  auto answer = plainAnswer(core, directory, deviceId);
  if (script == nullptr) return answer;
  if (script->errorCode) {
    answer.kind = LookupAnswer::Kind::error;
    answer.errorCode = *script->errorCode;
    answer.message = script->message;
  }
  // Comes after the error code, so a script that sets both ends up with a null result. The
  // overrides below change single fields and leave the kind as it is.
  if (script->nullResult) answer.kind = LookupAnswer::Kind::null;
  if (script->uidBytes) answer.uid.resize(*script->uidBytes, 0);
  if (script->protocol) answer.protocol = *script->protocol;
  if (script->port) answer.port = *script->port;
  return answer;
}

void writeResult(LookupAnswer const& answer,
                 tolva_capnp::Result<tolva_capnp::KernelDescriptor, tolva_capnp::Orchestrator::Error>::Builder out) {
  switch (answer.kind) {
    case LookupAnswer::Kind::descriptor: {
      auto ok = out.initOk();
      ok.setHost(answer.host);
      ok.setPort(answer.port);
      ok.setProtocol(static_cast<tolva_capnp::ClientWireProtocol>(answer.protocol));
      ok.setUid(kj::arrayPtr(answer.uid.data(), answer.uid.size()));
      ok.setIsRemote(false);
      ok.setVersion(answer.version);
      ok.setDeprecatedSessionProtocolVersion(0);
      return;
    }
    case LookupAnswer::Kind::error: {
      auto err = out.initErr();
      err.setCode(static_cast<ErrorCode>(answer.errorCode));
      err.setMessage(answer.message);
      return;
    }
    // Sets neither ok nor err, so the result stays as the caller initialised it.
    case LookupAnswer::Kind::null:
      return;
  }
}

}  // namespace tolva::sim
