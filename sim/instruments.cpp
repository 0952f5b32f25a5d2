#include "sim/instruments.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

#include "tolva/qx_records.h"

namespace tolva::sim {

struct Instruments::Stream {
  StreamDef def;
  bool active = false;
  std::uint64_t last = 0;  // stamp of the last sample sent or skipped; t0 when it starts
  std::uint64_t gap = 0;
  std::uint64_t sequence = 0;  // samples or shots so far, for the signal shapes
  std::vector<std::uint8_t> scratch;
  std::size_t filled = 0;  // bytes of the batch in scratch; the rest is stale
};

struct Instruments::Clock {
  std::string root;
  double clockbase = 0;
  std::atomic<std::uint64_t> now{0};
  std::vector<std::unique_ptr<Stream>> streams;
};

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

std::int64_t intAt(NodeStore const& store, std::string const& path, std::int64_t fallback) {
  auto node = store.find(path);
  if (!node) return fallback;
  if (auto const* i = std::get_if<std::int64_t>(&node->value)) return *i;
  if (auto const* d = std::get_if<double>(&node->value)) return static_cast<std::int64_t>(*d);
  return fallback;
}

double realAt(NodeStore const& store, std::string const& path, double fallback) {
  auto node = store.find(path);
  if (!node) return fallback;
  if (auto const* d = std::get_if<double>(&node->value)) return *d;
  if (auto const* i = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*i);
  return fallback;
}

// Ticks between samples, or 0 when the pace is not a usable number.
std::uint64_t ticksBetween(double clockbase, double value, Pace pace) {
  double const ticks = pace == Pace::rate ? clockbase / value : value * clockbase;
  if (!std::isfinite(ticks) || ticks <= 0 || ticks > 1e18) return 0;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(ticks)));
}

// The parent of the device root: "/dev1234/demods/0" -> "/dev1234".
std::string deviceRoot(std::string const& path) { return path.substr(0, path.find('/', 1)); }

// Fills `count` records of type T at stamps first + k·dt (k from 1), leaving
// out the stamps that fall into a gap. Returns the number written; `filled`
// gets their bytes. The scratch only grows, so it is not cleared batch by batch.
template <class T, class Make>
std::uint32_t fillRecords(std::vector<std::uint8_t>& scratch, std::size_t& filled, std::uint64_t first,
                          std::uint64_t dt, std::uint32_t count, std::uint64_t& gap, Make&& make) {
  if (scratch.size() < std::size_t{count} * sizeof(T)) scratch.resize(std::size_t{count} * sizeof(T));
  auto* records = reinterpret_cast<T*>(scratch.data());
  std::uint32_t written = 0;
  for (std::uint32_t k = 1; k <= count; ++k) {
    if (gap > 0) {
      --gap;
      continue;
    }
    records[written] = make(first + k * dt, k);
    ++written;
  }
  filled = std::size_t{written} * sizeof(T);
  return written;
}

}  // namespace

Instruments::Instruments(NodeStore& store, double serverClockbase) : store_(store) {
  auto server = std::make_unique<Clock>();
  server->root = "qx";
  server->clockbase = serverClockbase;
  clocks_.emplace("qx", std::move(server));
}

Instruments::~Instruments() = default;

void Instruments::addDevice(DeviceProfile profile) {
  std::lock_guard lock(mutex_);
  auto clock = std::make_unique<Clock>();
  clock->root = profile.serial;
  clock->clockbase = profile.clockbase;
  for (auto& def : profile.streams) {
    auto stream = std::make_unique<Stream>();
    stream->def = std::move(def);
    clock->streams.push_back(std::move(stream));
  }
  clocks_[profile.serial] = std::move(clock);
}

std::uint64_t Instruments::now(std::string_view root) const {
  auto it = clocks_.find(root);
  return it == clocks_.end() ? 0 : it->second->now.load(std::memory_order_relaxed);
}

double Instruments::clockbase(std::string_view root) const {
  auto it = clocks_.find(root);
  return it == clocks_.end() ? 0.0 : it->second->clockbase;
}

std::vector<std::string> Instruments::devices() const {
  std::vector<std::string> out;
  for (auto const& [root, clock] : clocks_) {
    if (root != "qx") out.push_back(root);
  }
  return out;
}

void Instruments::advance(std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  for (auto& [root, clock] : clocks_) advanceClock(*clock, ticks);
}

void Instruments::advance(std::string_view root, std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  auto it = clocks_.find(root);
  if (it != clocks_.end()) advanceClock(*it->second, ticks);
}

void Instruments::advanceToSeconds(double seconds) {
  std::lock_guard lock(mutex_);
  if (!std::isfinite(seconds) || seconds <= 0) return;
  for (auto& [root, clock] : clocks_) {
    auto const target = static_cast<std::uint64_t>(seconds * clock->clockbase);
    auto const current = clock->now.load();
    if (target > current) advanceClock(*clock, target - current);
  }
}

void Instruments::addGap(std::string_view streamPath, std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  auto const path = NodeStore::normalize(streamPath);
  for (auto& [root, clock] : clocks_) {
    for (auto& stream : clock->streams) {
      if (stream->def.path == path) stream->gap += samples;
    }
  }
}

void Instruments::setStepBound(std::uint64_t records) {
  std::lock_guard lock(mutex_);
  stepBound_ = records;
}

void Instruments::advanceClock(Clock& clock, std::uint64_t ticks) {
  auto const from = clock.now.load();
  auto const to = from + ticks;
  clock.now.store(to);
  if (clock.root != "qx") store_.set("/" + clock.root + "/raw/stats/sync", static_cast<std::int64_t>(to), true);
  for (auto& stream : clock.streams) runStream(clock, *stream, from, to);
}

void Instruments::runStream(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to) {
  auto const& def = stream.def;
  bool const enabled = def.enablePath.empty() || intAt(store_, def.enablePath, 0) != 0;
  if (!enabled || !store_.hasSubscribers(def.path)) {
    stream.active = false;
    return;
  }
  if (!stream.active) {
    stream.active = true;
    stream.last = from;
  }
  std::uint64_t dt = 0;
  std::int64_t scopeLength = 0;
  if (def.pace == Pace::scope) {
    scopeLength = std::clamp<std::int64_t>(intAt(store_, def.base + "/length", 4096), 16, std::int64_t{1} << 20);
    auto const time = std::clamp<std::int64_t>(intAt(store_, def.base + "/time", 0), 0, 16);
    auto const holdoff = ticksBetween(clock.clockbase, realAt(store_, def.pacePath, 0.1), Pace::period);
    dt = std::max<std::uint64_t>(static_cast<std::uint64_t>(scopeLength) << time, holdoff);
  } else {
    dt = ticksBetween(clock.clockbase, realAt(store_, def.pacePath, 0.0), def.pace);
  }
  if (dt == 0) {
    // Not a usable pace: the stream restarts from here once it has one.
    stream.last = to;
    return;
  }
  if (to <= stream.last) return;
  std::uint64_t due = (to - stream.last) / dt;
  if (stepBound_ != 0 && due > stepBound_) {
    // Fallen behind: the oldest records due are skipped, and a planned gap
    // counts them as its own.
    auto const skipped = due - stepBound_;
    stream.last += skipped * dt;
    stream.sequence += skipped;
    stream.gap -= std::min(stream.gap, skipped);
    due = stepBound_;
  }
  auto const sinks = store_.sinksOf(def.path);
  auto const root = deviceRoot(def.path);

  auto deliver = [&](std::uint32_t count) {
    if (count == 0) return;
    StreamBatch batch;
    batch.path = def.path;
    batch.type = def.type;
    batch.count = def.type == NodeType::scopeWave ? 1 : count;
    batch.data = std::span<std::uint8_t const>(stream.scratch.data(), stream.filled);
    batch.timestamp = stream.last;
    for (auto const& sink : sinks) sink->deliver(batch);
  };

  double const cb = clock.clockbase;
  while (due > 0) {
    auto const chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(due, maxBatchRecords));
    auto const first = stream.last;
    std::uint32_t written = 0;
    switch (def.type) {
      case NodeType::demodSample: {
        auto const osc = intAt(store_, def.base + "/oscselect", 0);
        double const freq = realAt(store_, root + "/oscs/" + std::to_string(osc) + "/freq", 0.0);
        std::uint32_t const dio = static_cast<std::uint32_t>(intAt(store_, root + "/dios/0/output", 0));
        // A slow beat of 1 Hz on the demodulated signal, rotated sample by sample.
        double const step = twoPi * static_cast<double>(dt) / cb;
        double const startAngle = twoPi * std::fmod(static_cast<double>(first) / cb, 1.0);
        double const phaseStep = std::fmod(twoPi * freq * static_cast<double>(dt) / cb, twoPi);
        double phase = std::fmod(twoPi * freq * std::fmod(static_cast<double>(first) / cb, 1.0), twoPi) - std::numbers::pi;
        double c = std::cos(startAngle), s = std::sin(startAngle);
        double const cs = std::cos(step), ss = std::sin(step);
        written = fillRecords<QXDemodSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                             [&](std::uint64_t ts, std::uint32_t) {
                                               double const nc = c * cs - s * ss;
                                               s = s * cs + c * ss;
                                               c = nc;
                                               phase += phaseStep;
                                               if (phase >= std::numbers::pi) phase -= twoPi;
                                               return QXDemodSample{ts, 1e-3 * c, 1e-3 * s, freq, phase, dio, 0, 0.0, 0.0};
                                             });
        break;
      }
      case NodeType::counterSample:
        written = fillRecords<QXCntSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                           [&](std::uint64_t ts, std::uint32_t k) {
                                             return QXCntSample{ts, static_cast<std::int32_t>(stream.sequence + k), 0};
                                           });
        break;
      case NodeType::triggerSample:
        written = fillRecords<QXTrigSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                            [&](std::uint64_t ts, std::uint32_t) {
                                              return QXTrigSample{ts, ts, 1, 0, 0, 0, 0, 0};
                                            });
        break;
      case NodeType::impedanceSample: {
        double const freq = realAt(store_, def.base + "/freq", 1000.0);
        // A 50 Ohm resistor in series with 1 nF.
        double const imag = freq > 0 ? -1.0 / (twoPi * freq * 1e-9) : 0.0;
        written = fillRecords<QXImpedanceSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                                 [&](std::uint64_t ts, std::uint32_t) {
                                                   return QXImpedanceSample{ts, 50.0, imag, freq, 0.0, 0, 0,
                                                                            50.0, imag, 0.3, 0.0};
                                                 });
        break;
      }
      case NodeType::auxinSample:
        written = fillRecords<QXAuxInSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                             [&](std::uint64_t ts, std::uint32_t) {
                                               double const angle = twoPi * std::fmod(static_cast<double>(ts) / cb, 1.0);
                                               return QXAuxInSample{ts, 0.1 * std::sin(angle), 0.1 * std::cos(angle)};
                                             });
        break;
      case NodeType::dioSample: {
        auto const bits = static_cast<std::uint32_t>(intAt(store_, def.base + "/output", 0));
        written = fillRecords<QXDIOSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                           [&](std::uint64_t ts, std::uint32_t) { return QXDIOSample{ts, bits, 0}; });
        break;
      }
      case NodeType::scopeWave: {
        // One shot per batch: a header and then each enabled channel's samples.
        stream.last += dt;
        stream.sequence += 1;
        due -= 1;
        if (stream.gap > 0) {
          --stream.gap;
          continue;
        }
        auto const mask = static_cast<std::uint32_t>(intAt(store_, def.base + "/channel", 1)) & 3u;
        auto const channels = static_cast<std::uint32_t>((mask & 1u) + ((mask >> 1) & 1u));
        auto const time = std::clamp<std::int64_t>(intAt(store_, def.base + "/time", 0), 0, 16);
        auto const samples = static_cast<std::size_t>(scopeLength) * std::max<std::uint32_t>(channels, 1);
        stream.scratch.assign(offsetof(QXScopeWave, wave) + samples * sizeof(std::int16_t), 0);
        stream.filled = stream.scratch.size();
        QXScopeWave header{};
        header.timestamp = stream.last;
        header.triggertimestamp = stream.last - static_cast<std::uint64_t>(scopeLength << time);
        header.dt = static_cast<double>(std::int64_t{1} << time) / cb;
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
          header.channelenable[ch] = static_cast<std::uint8_t>((mask >> ch) & 1u);
          header.channelinput[ch] = static_cast<std::uint8_t>(
              intAt(store_, def.base + "/channels/" + std::to_string(ch) + "/inputselect", ch));
          header.channelbwlimit[ch] = static_cast<std::uint8_t>(
              intAt(store_, def.base + "/channels/" + std::to_string(ch) + "/bwlimit", 1));
          header.channelscaling[ch] = 1.0f / 32768.0f;
        }
        header.triggerenable = static_cast<std::uint8_t>(intAt(store_, def.base + "/trigenable", 1));
        header.triggerinput = static_cast<std::uint8_t>(intAt(store_, def.base + "/trigchannel", 0));
        header.sequencenumber = static_cast<std::uint32_t>(stream.sequence);
        header.totalsamples = static_cast<std::uint64_t>(scopeLength);
        header.blockmarker = 1;
        header.samplecount = static_cast<std::uint32_t>(scopeLength);
        std::memcpy(stream.scratch.data(), &header, offsetof(QXScopeWave, wave));
        auto* wave = reinterpret_cast<std::int16_t*>(stream.scratch.data() + offsetof(QXScopeWave, wave));
        for (std::size_t i = 0; i < samples; ++i) {
          auto const angle = twoPi * static_cast<double>(i % static_cast<std::size_t>(scopeLength)) / 64.0;
          wave[i] = static_cast<std::int16_t>(16000.0 * std::sin(angle));
        }
        deliver(1);
        continue;
      }
      default:
        return;
    }
    stream.last = first + std::uint64_t{chunk} * dt;
    stream.sequence += chunk;
    due -= chunk;
    deliver(written);
  }
}

}  // namespace tolva::sim
