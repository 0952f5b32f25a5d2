/*
 * Builds the node tree of simulated AWG cores and reacts to program uploads. The add functions
 * fill a NodeStore with nodes and start values, and addAwgCoreNodes also hooks writes to elf/data,
 * so that each one updates elf/progress. The uploaded image stays in the store, from where
 * lastElfUpload copies it out and runs simCrc16 over it.
 */
#include "sim/awg_cores.h"

#include <algorithm>
#include <array>
#include <variant>

namespace tolva::sim {

namespace {

constexpr std::uint32_t awgSetting = propRead | propWrite | propSetting;

// The size test comes first because std::equal would read past the end of a shorter image. The
// fifth byte, 1, is the 32-bit class, so an ELF image with 2 there does not match.
bool startsWithElf32Magic(std::vector<std::uint8_t> const& bytes) {
  static constexpr std::array<std::uint8_t, 5> magic{0x7f, 'E', 'L', 'F', 1};
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

void addAwgCoreNodes(NodeStore& store, AwgCoreSpec const& spec) {
  store.add(NodeSpec{spec.base + "/enable", NodeType::int64, awgSetting, std::int64_t{0}});
  store.add(NodeSpec{spec.base + "/single", NodeType::int64, awgSetting, std::int64_t{1}});
  store.add(NodeSpec{spec.base + "/elf/data", NodeType::vector, propWrite,
                     VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT32, {}}});
  store.add(NodeSpec{spec.base + "/elf/progress", NodeType::real, propRead, 0.0});
  auto const progressPath = spec.base + "/elf/progress";
  auto const hold = spec.progressHold;
  // The handler captures copies, so it does not depend on spec after this function returns.
  store.onWrite(spec.base + "/elf/data", [progressPath, hold](NodeStore& s, NodeSnapshot const& written) {
    // A partial transfer takes precedence, even over a hold: a fraction of 0.25 reads as 25.
    if (auto fraction = s.vectorProgress(written.path)) {
      s.set(progressPath, 100.0 * *fraction);
      return;
    }
    auto const* vector = std::get_if<VectorValue>(&written.value);
    // This tests whether a hold is present, not its value, so holds of 0 and NaN count too.
    if (hold) {
      s.set(progressPath, *hold);
    } else if (vector == nullptr || !startsWithElf32Magic(vector->bytes)) {
      s.set(progressPath, 0.0);
    } else {
      s.set(progressPath, 100.0);
    }
  });
}

void addAwgSystemNodes(NodeStore& store, std::string const& root, std::optional<std::int64_t> fifoPlay) {
  store.add(NodeSpec{root + "/system/awg/channelgrouping", NodeType::int64, awgSetting, std::int64_t{0}});
  store.add(NodeSpec{root + "/system/clocks/sampleclock/freq", NodeType::real, awgSetting, 2.4e9});
  if (fifoPlay) store.add(NodeSpec{root + "/raw/system/awg/fifoplay", NodeType::int64, awgSetting, *fifoPlay});
}

void addAwgWaveformNodes(NodeStore& store, std::string const& base) {
  store.add(NodeSpec{base + "/waveform/descriptors", NodeType::vector, propRead | propWrite,
                     VectorValue{QX_VECTOR_ELEMENT_TYPE_ASCIIZ, {}}});
  for (int wave = 0; wave < 16; ++wave) {
    store.add(NodeSpec{base + "/waveform/waves/" + std::to_string(wave), NodeType::vector, propRead | propWrite,
                       VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT16, {}}});
  }
}

void addMdsGroupNodes(NodeStore& store) {
  for (int group = 0; group < 4; ++group) {
    auto const base = "/qx/mds/groups/" + std::to_string(group);
    store.add(NodeSpec{base + "/devices", NodeType::string, awgSetting, std::string()});
    store.add(NodeSpec{base + "/status", NodeType::int64, awgSetting, std::int64_t{0}});
  }
}

std::uint16_t simCrc16(std::span<std::uint8_t const> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (auto byte : bytes) {
    // Each byte enters at the top and leaves bit by bit, highest first. The casts drop what shifts
    // beyond 16 bits. The text "123456789" gives 0x29B1, empty input 0xFFFF.
    crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint16_t>(byte) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

ElfUpload lastElfUpload(NodeStore const& store, std::string const& elfDataPath) {
  ElfUpload upload;
  auto const node = store.find(elfDataPath);
  // An unknown path gives the same result as an empty image: no bytes and CRC 0xFFFF.
  if (!node) return upload;
  if (auto const* vector = std::get_if<VectorValue>(&node->value)) upload.bytes = vector->bytes;
  upload.crc = simCrc16(upload.bytes);
  return upload;
}

}  // namespace tolva::sim
