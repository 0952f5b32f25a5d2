#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_type_code.h"
#include "sim/node_store.h"

namespace tolva::sim {

// The protocol of the kernel that the orchestrator names for a device.
enum class KernelWire : std::uint8_t {
  family,  // the family's: Cap'n Proto where demodulators deliver records, else binary messages
  binmsg,
  capnp,
};

// How a device's demodulator samples go out on the binary message front.
enum class BinmsgDemods : std::uint8_t {
  family,   // the family's: records where demodulators deliver records, else one by one
  samples,  // one by one (value type 3), whatever the family
};

// One simulated instrument as the command line names it: "dev1234:VTRLI",
// with options after further colons: "binmsg" or "capnp" for the protocol of
// the kernel the orchestrator names for it, "samples" for demodulator samples
// one by one on the binary message front.
struct DeviceSpec {
  std::string serial = "dev1234";  // lower case on the server
  DeviceTypeCode model = DeviceTypeCode::VTRLI;
  std::optional<std::string> options;  // one name a line; the model's own when absent
  KernelWire kernel = KernelWire::family;
  BinmsgDemods binmsgDemods = BinmsgDemods::family;
  // Sequencer cores: the value of "raw/system/awg/fifoplay" on the models
  // that have it (1: the firmware plays from a FIFO; empty: the firmware has
  // no such node), and a fault that holds "elf/progress" at a
  // value after an upload instead of counting it to 100.
  std::optional<std::int64_t> fifoPlay = 1;
  std::optional<double> elfProgressHold;
};

// Throws std::invalid_argument for a malformed serial, a model without a
// profile (profiles exist for VTRLI, JVIA, TQAWG4, TQAWG8, VTRQA, RHVQC, KX4LI,
// RHVLI, WRNLI and BQTR) or an option other than "binmsg", "capnp" and
// "samples".
DeviceSpec parseDeviceSpec(std::string_view text);

// Whether the model's family delivers demodulator data as vector records
// (value type 72) rather than sample by sample: the RHV and WRN families.
bool deliversDemodRecords(DeviceTypeCode model);
// The kernel protocol the orchestrator names for the device: never `family`.
KernelWire kernelWireOf(DeviceSpec const& spec);
// Whether the binary message front sends the device's demodulator samples as records.
bool binmsgSendsDemodRecords(DeviceSpec const& spec);

// How a sample stream of a device is paced.
enum class Pace : std::uint8_t {
  rate,    // `pacePath` holds samples per second
  period,  // `pacePath` holds seconds between samples
  scope,   // shots of scopes/N/length samples, at most one per trigholdoff
};

struct StreamDef {
  std::string path;        // the streaming leaf
  NodeType type;
  std::string enablePath;  // empty: streams whenever subscribed
  std::string pacePath;
  Pace pace = Pace::rate;
  std::string base;        // the channel's branch, "/dev1234/demods/0"
};

struct DeviceProfile {
  std::string serial;  // "dev1234"
  DeviceTypeCode model;
  double clockbase = 0;
  std::vector<StreamDef> streams;
};

// Adds the device's tree to the store, with the hooks that make its nodes
// behave (program upload progress, echo nodes).
DeviceProfile addDevice(NodeStore& store, DeviceSpec const& spec);

struct ServerNodes {
  std::uint64_t revision = 0;
  double clockbase = 60e6;
  std::vector<std::string> devices;  // serials, lower case
};
void addServerNodes(NodeStore& store, ServerNodes const& server);

}  // namespace tolva::sim
