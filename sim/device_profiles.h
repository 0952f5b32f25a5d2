#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_type_code.h"
#include "sim/node_store.h"

namespace tolva::sim {

// One simulated instrument as the command line names it: "dev1234:VTRLI",
// or "dev1234:VTRLI:binmsg" for one whose kernel speaks the binary message
// protocol.
struct DeviceSpec {
  std::string serial = "dev1234";  // lower case on the server
  DeviceTypeCode model = DeviceTypeCode::VTRLI;
  std::optional<std::string> options;  // one name a line; the model's own when absent
  bool binmsgKernel = false;  // the orchestrator names the binary message listener for it
  // Sequencer cores: the value of "raw/system/awg/fifoplay" on the models
  // that have it (1: the firmware plays from a FIFO; empty: the firmware has
  // no such node), and a fault that holds "elf/progress" at a
  // value after an upload instead of counting it to 100.
  std::optional<std::int64_t> fifoPlay = 1;
  std::optional<double> elfProgressHold;
};

// Throws std::invalid_argument for a malformed serial, a model without a
// profile (profiles exist for VTRLI, JVIA, TQAWG4, TQAWG8, VTRQA, RHVQC, KX4LI,
// RHVLI, WRNLI and BQTR) or a third field
// other than "binmsg".
DeviceSpec parseDeviceSpec(std::string_view text);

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
