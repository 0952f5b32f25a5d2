#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/node_store.h"

namespace tolva::sim {

// What an instrument's sequencer core does with an uploaded program. The
// instrument counts `elf/progress` up as the blocks of `elf/data` arrive and
// reads 100 once the last word is in, unless the image does not start with
// the magic of a 32-bit ELF file (it then stays at 0, as a core that refuses
// the image does), or a fault holds it at a value of the test's choice (NaN
// included).
struct AwgCoreSpec {
  std::string base;  // "/dev8000/awgs/0", "/dev9000/qachannels/0/generator"
  std::optional<double> progressHold;
};
void addAwgCoreNodes(NodeStore& store, AwgCoreSpec const& spec);

// The instrument-wide nodes of the combined-core generation: the channel
// grouping (0), the sample clock (2.4 GHz) and, unless the firmware is one
// without it, the raw FIFO play node with the given value.
void addAwgSystemNodes(NodeStore& store, std::string const& root, std::optional<std::int64_t> fifoPlay);

// The waveform readout of a core of the AWG family: "<base>/waveform/descriptors"
// (a text vector, the JSON list of the loaded program's waveforms, empty at
// first) and "<base>/waveform/waves/M" for M = 0 to 15 (vectors of 16-bit words,
// the waveforms frame by frame). Tests write them; every write reaches the
// subscribers.
void addAwgWaveformNodes(NodeStore& store, std::string const& base);

// The synchronisation groups of the server, "/qx/mds/groups/N/devices"
// (serials separated by commas) and ".../status", N = 0 to 3. Clients and
// tests write them; nothing else changes them.
void addMdsGroupNodes(NodeStore& store);

// CRC-16 with polynomial 0x1021, start value 0xFFFF, neither reflection nor
// final XOR: the instrument's own check of an image it received.
std::uint16_t simCrc16(std::span<std::uint8_t const> bytes);

// The last image a core took in `elf/data` (empty before any upload), with the
// instrument's CRC-16 of it.
struct ElfUpload {
  std::vector<std::uint8_t> bytes;
  std::uint16_t crc = 0xFFFF;
};
ElfUpload lastElfUpload(NodeStore const& store, std::string const& elfDataPath);

}  // namespace tolva::sim
