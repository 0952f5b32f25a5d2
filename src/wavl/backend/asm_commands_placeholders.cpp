#include <string>

#include "wavl/backend/asm_commands.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

using Type = Node::NodeType;

// Callers name a channel group of the compilation; anything else would write
// beside the node's slots.
std::optional<std::string>& slot(Node& node, int deviceIndex) {
  if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= node.wavesPerDev.size()) {
    throw ResourcesException("waveform slot " + std::to_string(deviceIndex) + " outside the " +
                             std::to_string(node.wavesPerDev.size()) + " channel groups of the compilation");
  }
  return node.wavesPerDev[static_cast<std::size_t>(deviceIndex)];
}

void nameWaveform(Node& node, WaveformFront const& wave, int deviceIndex) {
  slot(node, deviceIndex) = wave.name;
  node.deviceIndex = deviceIndex;
}

}  // namespace

AsmList::Asm AsmCommands::placeholder(Node::NodeType type) const {
  AsmList::Asm entry(line);
  entry.node = Node::make(type, entry.id, channelGrouping);
  return entry;
}

void AsmCommands::setChannels(PlayConfig& config, WaveformFront const* wave, bool onSecondChannel) const {
  config.channelMask = 0;
  config.markerBits = 0;
  if (wave == nullptr) return;
  unsigned const channels = wave->signal.channels;
  if (onSecondChannel && channels == 1) {
    config.channelMask = 2;
  } else {
    config.channelMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
  }
  // Only the newer generation sets markers with the play configuration.
  if (!impl->isCWVFRSupported()) return;
  std::uint32_t raw = 0;
  auto const& bits = wave->signal.markerBits;
  // Two bits per channel: a marker on bit 1 drives both marker outputs.
  for (std::size_t i = 0; i < bits.size() && i < 16; ++i) {
    std::uint32_t const c = bits[i];
    raw |= ((c | (c >> 1)) & 3u) << (2 * i);
  }
  config.markerBits = onSecondChannel && raw < 4 ? raw * 4 : raw;
}

AsmList::Asm AsmCommands::asmBranchNode() { return placeholder(Type::branch); }
AsmList::Asm AsmCommands::asmLoopNode() { return placeholder(Type::loop); }
AsmList::Asm AsmCommands::asmLoadPlaceholder() { return placeholder(Type::load); }
AsmList::Asm AsmCommands::asmDummyPlay() { return placeholder(Type::dummyplay); }
AsmList::Asm AsmCommands::asmSyncPlaceholderAlvek() { return placeholder(Type::sync_alvek); }

AsmList::Asm AsmCommands::asmRate(int rate) {
  auto entry = placeholder(Type::rate);
  entry.node->globalRate = rate;
  return entry;
}

AsmList::Asm AsmCommands::asmSetPrecompFlags(unsigned flags) {
  auto entry = placeholder(Type::setprecomp);
  entry.node->defaultPrecompFlags = flags;
  return entry;
}

AsmList::Asm AsmCommands::asmSetVarPlaceholder(AsmRegister reg) {
  auto entry = placeholder(Type::setvar);
  entry.node->indexOffsetReg = reg;
  return entry;
}

AsmList::Asm AsmCommands::asmLockPlaceholder(std::shared_ptr<WaveformFront> wave, int deviceIndex) {
  if (!wave) throw ResourcesException("waveform lock without a waveform");
  auto entry = placeholder(Type::lock);
  nameWaveform(*entry.node, *wave, deviceIndex);
  return entry;
}

AsmList::Asm AsmCommands::asmUnlockPlaceholder(std::shared_ptr<WaveformFront> wave, int deviceIndex) {
  if (!wave) throw ResourcesException("waveform unlock without a waveform");
  auto entry = placeholder(Type::unlock);
  nameWaveform(*entry.node, *wave, deviceIndex);
  return entry;
}

AsmList::Asm AsmCommands::asmPrefetch(std::shared_ptr<WaveformFront> wave, int deviceIndex, int reg, int length) {
  auto entry = placeholder(Type::plainload);
  entry.node->indexOffsetReg = AsmRegister(reg);
  entry.node->length = length;
  if (wave) {
    nameWaveform(*entry.node, *wave, deviceIndex);
    wave->load = true;
  }
  return entry;
}

AsmList::Asm AsmCommands::asmPlay(std::vector<std::shared_ptr<WaveformFront>> waves, int deviceIndex,
                                  bool onSecondChannel, bool now, bool hold, int rate, unsigned suppress,
                                  bool is4Channel, AsmRegister indexOffsetReg, int length, AsmRegister lengthReg,
                                  unsigned trigger) {
  auto entry = placeholder(Type::play);
  Node& node = *entry.node;
  if (!waves.empty()) {
    node.wavesPerDev.clear();
    for (auto const& w : waves) node.wavesPerDev.push_back(w ? std::optional<std::string>(w->name) : std::nullopt);
    if (deviceIndex >= 0) slot(node, deviceIndex);
    node.deviceIndex = deviceIndex;
  }
  std::optional<std::string> const name =
      node.deviceIndex >= 0 ? node.wavesPerDev[static_cast<std::size_t>(node.deviceIndex)] : std::nullopt;
  auto const wave = wavetable ? wavetable->getWaveformByName(name) : nullptr;

  node.config = genPlayConfig(wave, onSecondChannel, true, now, hold, rate, suppress, is4Channel, trigger);
  node.indexOffsetReg = indexOffsetReg;
  node.length = length;
  node.lengthReg = lengthReg;

  // The waveform must be loaded; without a wave index the sequencer takes
  // its play settings from the waveform itself.
  if (wave) {
    wave->load = true;
    if (wave->waveIndex < 0) wave->playConfig = static_cast<std::int32_t>(playWord(node.config, node.config.rate));
  }
  return entry;
}

AsmList::Asm AsmCommands::asmTable(int tableIndex, std::shared_ptr<WaveformFront> wave, int deviceIndex,
                                   bool onSecondChannel, bool now, int rate, unsigned suppress, bool is4Channel,
                                   AsmRegister indexOffsetReg, int length) {
  auto entry = placeholder(Type::table);
  Node& node = *entry.node;
  node.config = genPlayConfig(wave, onSecondChannel, false, now, false, rate, suppress, is4Channel, 0);
  node.indexOffsetReg = indexOffsetReg;
  node.length = length;
  if (wave) {
    nameWaveform(node, *wave, deviceIndex);
    wave->load = true;
  }
  node.tableIndex = tableIndex;
  return entry;
}

PlayConfig AsmCommands::genPlayConfig(std::shared_ptr<WaveformFront> const& wave, bool onSecondChannel,
                                      bool dummyWithoutWave, bool now, bool hold, int rate, unsigned suppress,
                                      bool is4Channel, unsigned trigger) const {
  PlayConfig config;
  setChannels(config, wave.get(), onSecondChannel);
  config.rate = rate;
  config.suppress = suppress;
  config.is4Channel = is4Channel;
  config.trigger = trigger;
  config.now = now;
  config.hold = hold;
  config.precompFlags = 0;
  config.dummy = !wave && dummyWithoutWave;
  return config;
}

}  // namespace tolva
