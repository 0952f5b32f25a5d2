// The precompensation advisor's AWG source: it follows the waveform
// descriptors of the selected AWG, reads the selected waveform and takes the
// selected output channel's samples as its initial wave.

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/escaping.h"
#include "base/utils/pather.h"
#include "modules/advisors/precomp/precomp_advisor.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr std::uint64_t precompMaxWaveLength = 10000000;

// "$index$" and "$AWGindex$": the AWG that serves the output; "$waveIndex$".
Pather precompAwgPather(std::string const& device, long awgIndex, long waveIndex) {
  Pather pather;
  pather.arg("device", device)
      .arg("index", std::to_string(awgIndex / 2))
      .arg("AWGindex", std::to_string(awgIndex / 2))
      .arg("waveIndex", std::to_string(waveIndex));
  return pather;
}

std::uint64_t precompUnsigned(boost::property_tree::ptree const& entry, char const* key) {
  std::string const text = entry.get<std::string>(key);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("\"" + std::string(key) + "\" is not an unsigned decimal number: " + text);
  }
  try {
    return std::stoull(text);
  } catch (std::out_of_range const&) {
    throw std::out_of_range("\"" + std::string(key) + "\" is too large: " + text);
  }
}

}  // namespace

std::string PrecompAdvisor::descriptorsPath() const {
  return precompAwgPather(devicePath(), awgIndexParam->getInt(), waveIndexParam->getInt())
      .str("/$device$/awgs/$index$/waveform/descriptors");
}

void PrecompAdvisor::onChangeAWGIndex() {
  std::string const device = devicePath();
  if (device.empty()) return;
  waveformMarker = 0;
  session().unsubscribe(NodePath(Pather("device", device).str("/$device$/awgs/*/waveform/descriptors")));
  session().subscribe(NodePath(descriptorsPath()));
}

void PrecompAdvisor::onChangeWaveIndex() {
  waveformMarker = 0;
  forceAWGDescUpdate();
}

void PrecompAdvisor::forceAWGDescUpdate() { session().getAsEvent(NodePath(descriptorsPath())); }

void PrecompAdvisor::checkAWGWaveChanges(CoreNodeTree const& tree) {
  std::string const path = descriptorsPath();
  auto const found = tree.find(path);
  if (found == tree.end() || !found->second) return;
  auto const& node = dynamic_cast<QxData<CoreVectorData> const&>(*found->second);
  auto const& chunk = node.getLastDataChunk();
  if (chunk.data.empty()) return;
  auto const& bytes = *chunk.data.back().vectorData();
  std::string text(bytes.begin(), bytes.end());
  // A text node may carry its terminating zero.
  if (auto const end = text.find('\0'); end != std::string::npos) text.resize(end);
  xmlEscapeCritical(text);

  boost::property_tree::ptree document;
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, document);
  } catch (boost::property_tree::json_parser_error const& e) {
    TOLVA_LOG(error) << "Error parsing JSON: (" << text << ") in precompensationAdvisor. Message: " << e.what();
    return;
  }

  std::uint64_t channels = 0;
  std::uint64_t length = 0;
  bool hasMarkers = false;
  try {
    auto const waves = document.get_child("waveforms");
    // The entries of an array have empty names; an object holds no list.
    std::size_t count = 0;
    for (auto const& entry : waves) {
      if (!entry.first.empty()) {
        count = 0;
        break;
      }
      ++count;
    }
    if (count == 0) {
      TOLVA_LOG(warning) << "No AWG waves on the device.";
      return;
    }
    if (static_cast<std::size_t>(waveIndexParam->getInt()) >= count) {
      waveIndexParam->set(static_cast<long>(count - 1));
    }
    auto selected = waves.begin();
    std::advance(selected, waveIndexParam->getInt());
    channels = precompUnsigned(selected->second, "channels");
    length = precompUnsigned(selected->second, "length");
    std::string const markers = selected->second.get<std::string>("marker_bits");
    hasMarkers = markers != "0" && markers != "0;0";
  } catch (std::exception const& e) {
    // A descriptor the module cannot read leaves the current wave in place.
    TOLVA_LOG(error) << "precompensationAdvisor: unusable AWG waveform descriptors of " << path << ": " << e.what();
    return;
  }
  if (length > precompMaxWaveLength) {
    TOLVA_LOG(warning) << "AWG wave is too long to be loaded into Precompensation Advisor. Length: " << length
                       << ". Maximum allowed: " << precompMaxWaveLength;
    return;
  }
  if (channels == 0 || channels == waveformMarker) return;
  updateAWGWave(channels, hasMarkers);
  if (awgWaveSamples.size() != length) {
    TOLVA_LOG(warning) << "precompensationAdvisor: the AWG wave holds " << awgWaveSamples.size()
                       << " samples where its descriptor announces " << length << ".";
  }
}

void PrecompAdvisor::updateAWGWave(unsigned long channels, bool hasMarkers) {
  long const awgIndex = awgIndexParam->getInt();
  unsigned long const channel = static_cast<unsigned long>(awgIndex % 2) < channels ? awgIndex % 2 : 0;
  std::string const path = precompAwgPather(devicePath(), awgIndex, waveIndexParam->getInt())
                               .str("/$device$/awgs/$AWGindex$/waveform/waves/$waveIndex$");
  auto const nodes = session().getNodes(NodePaths(NodePath(path)), 1);
  if (!nodes.empty()) {
    auto const& node = dynamic_cast<QxData<CoreVectorData> const&>(*nodes.front());
    bool const hasSample = node.begin() != node.end() && !node.getLastDataChunk().data.empty();
    if (hasSample) {
      auto const& bytes = *node.getLastDataChunk().data.back().vectorData();
      std::size_t const words = bytes.size() / 2;
      std::size_t const width = hasMarkers ? channels + 1 : channels;
      std::size_t const frames = words / width;
      std::vector<double> samples(frames, 0.0);
      if (words >= width) {
        for (std::size_t i = 0; i < frames; ++i) {
          std::size_t const at = 2 * (channel + i * width);
          auto const word = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at]) |
                                                      static_cast<std::uint16_t>(bytes[at + 1] << 8));
          samples[i] = static_cast<double>(word) / 32767.0;
        }
      }
      awgWaveSamples = std::move(samples);
      long const points = static_cast<long>(awgWaveSamples.size());
      lengthParam->set(points > 200 ? points : 200L);
    }
  }
  createAWGSignal();
  calcLatency();
  applyFilters();
}

void PrecompAdvisor::createAWGSignal() {
  if (awgWaveSamples.empty()) return;
  std::vector<double> grid(awgWaveSamples.size());
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>(i) / fs();
  setWave(initialWaveParam, grid, awgWaveSamples);
}

}  // namespace tolva
