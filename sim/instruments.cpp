#include "sim/instruments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <numbers>
#include <random>
#include <thread>
#include <utility>

#include <pthread.h>

#include "sim/buffer_pool.h"
#include "sim/demod_step.h"
#include "sim/kernel/demod_records.h"
#include "tolva/qx_records.h"

namespace tolva::sim {

struct Instruments::Stream {
  StreamDef def;
  bool active = false;
  std::uint64_t last = 0;  // stamp of the last sample sent or skipped; t0 when it starts
  std::uint64_t start = 0;  // t0 of the current run
  std::uint64_t gap = 0;
  // A loss of lossSamples every lossEvery samples (setPeriodicLoss); the
  // next falls due once sequence reaches nextLoss.
  std::uint64_t lossEvery = 0;
  std::uint64_t lossSamples = 0;
  std::uint64_t nextLoss = 0;
  std::uint64_t sequence = 0;  // samples or shots so far, for the signal shapes
  std::uint64_t holdBack = 0;  // ticks behind the clock that the stream sends up to (holdBack)
  std::vector<std::uint8_t> scratch;
  std::size_t filled = 0;  // bytes of the batch in scratch; the rest is stale
  DemodStep demod;
  DemodRecordTrigger recordTrigger;  // of the demodulator records made from now on
  std::unique_ptr<ResponseState> response;
  // Set by setDemodSignal: the signal asked for then is what the stream
  // carries, in place of the device's response or impedance model.
  bool signalGiven = false;
};

struct Instruments::Clock {
  std::string root;
  double clockbase = 0;
  std::atomic<std::uint64_t> now{0};
  std::vector<std::unique_ptr<Stream>> streams;
  std::optional<ResponseOptions> response;
  std::optional<ImpedanceUnit> impedance;  // the load on the impedance unit of JVIA and KX4LI
};

// A few threads that make the jobs of a round, in order, while the thread
// that starts it takes each result as soon as it is there.
class Instruments::Workers {
 public:
  explicit Workers(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "sim-streams");
        serve();
      });
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Runs job(0) .. job(jobs - 1), which the workers take in order, and calls
  // then(n) here for each n in order once job n is done; a job no worker has
  // taken when its turn comes runs here. Returns once no job runs any more;
  // the first exception of a job or of `then` is thrown then.
  void run(std::size_t jobs, std::function<void(std::size_t)> const& job,
           std::function<void(std::size_t)> const& then) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    jobs_ = jobs;
    next_ = 0;
    running_ = 0;
    done_.assign(jobs, false);
    ++round_;
    wake_.notify_all();
    for (std::size_t n = 0; n < jobs && !failure_; ++n) {
      if (next_ == n) {
        ++next_;
        runJob(lock, n);
      }
      finished_.wait(lock, [&] { return done_[n] || failure_; });
      if (failure_) break;
      lock.unlock();
      try {
        then(n);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        break;
      }
      lock.lock();
    }
    // The jobs see this call's functions: none may run beyond it.
    next_ = jobs_;
    finished_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  // Runs job n, taken by this thread; `lock` is held on entry and on return.
  void runJob(std::unique_lock<std::mutex>& lock, std::size_t n) {
    ++running_;
    auto const* job = job_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*job)(n);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    done_[n] = true;
    --running_;
    finished_.notify_all();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      while (next_ < jobs_) runJob(lock, next_++);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::function<void(std::size_t)> const* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::vector<bool> done_;
  std::uint64_t round_ = 0;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// Demodulator steps made ahead of their delivery: only those of a clock with
// several streams due, this many samples in all at least, and this many of
// one stream at most (the step's samples stay in memory until delivered).
constexpr std::uint64_t minSamplesMadeAhead = 2 * Instruments::maxBatchRecords;
constexpr std::uint64_t maxStreamSamplesMadeAhead = 262144;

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


}  // namespace

// Blocks of records no sink holds any more, kept for the next steps: when a
// slow client's sinks let go of what they held back, the blocks come back for
// when they fill again (about a quarter of a second of eight streams at full
// rate), instead of going to the system and being faulted in afresh.
constexpr std::size_t keptRecordBytes = std::size_t{512} << 20;

Instruments::Instruments(NodeStore& store, double serverClockbase)
    : store_(store), recordPool_(BufferPool::create(keptRecordBytes)) {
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
  clock->impedance = impedanceUnitOf(profile.model);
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

void Instruments::setTime(std::string_view root, std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  auto it = clocks_.find(root);
  if (it == clocks_.end()) return;
  it->second->now.store(ticks);
  for (auto& stream : it->second->streams) stream->active = false;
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

void Instruments::forEachNamedStream(std::string_view streamPath, std::function<void(Stream&)> const& change) {
  std::lock_guard lock(mutex_);
  auto const path = NodeStore::normalize(streamPath);
  bool found = false;
  for (auto& [root, clock] : clocks_) {
    for (auto& stream : clock->streams) {
      if (stream->def.path != path) continue;
      found = true;
      change(*stream);
    }
  }
  if (!found) throw std::invalid_argument("no stream '" + std::string(streamPath) + "'");
}

void Instruments::setPeriodicLoss(std::string_view streamPath, std::uint64_t every, std::uint64_t samples) {
  forEachNamedStream(streamPath, [&](Stream& stream) {
    stream.lossEvery = samples == 0 ? 0 : every;
    stream.lossSamples = every == 0 ? 0 : samples;
    stream.nextLoss = stream.sequence + stream.lossEvery;
  });
}

void Instruments::holdBack(std::string_view streamPath, std::uint64_t ticks) {
  forEachNamedStream(streamPath, [&](Stream& stream) { stream.holdBack = ticks; });
}

void Instruments::setScopeShape(std::uint32_t blocks, std::uint32_t segments) {
  std::lock_guard lock(mutex_);
  scopeBlocks_ = std::max<std::uint32_t>(blocks, 1);
  scopeSegments_ = std::max<std::uint32_t>(segments, 1);
}

void Instruments::dropScopeBlock(std::uint32_t block) {
  std::lock_guard lock(mutex_);
  scopeDroppedBlock_ = block;
}

struct Instruments::PidLoop {
  double p0 = 0.0;
  double i0 = 0.0;
  double sigma = 0.0;
  std::mt19937_64 noise{0x5eed};
  std::normal_distribution<double> normal{0.0, 1.0};
};

Instruments::PidLoop& Instruments::pidLoop(std::string const& errorStreamPath) {
  auto& loop = pidLoops_[errorStreamPath];
  if (!loop) loop = std::make_unique<PidLoop>();
  return *loop;
}

void Instruments::setPidOptimum(std::string_view errorStreamPath, double p0, double i0, double sigma) {
  std::lock_guard lock(mutex_);
  auto& loop = pidLoop(NodeStore::normalize(errorStreamPath));
  loop.p0 = p0;
  loop.i0 = i0;
  loop.sigma = sigma;
}

void Instruments::setResponseModel(std::string_view device, std::optional<ResponseOptions> options) {
  std::lock_guard lock(mutex_);
  auto it = clocks_.find(NodeStore::normalize(device).substr(1));
  if (it == clocks_.end()) return;
  it->second->response = options;
  for (auto& stream : it->second->streams) stream->response.reset();
}

void Instruments::setDemodRecordTrigger(std::string_view streamPath, std::uint32_t index, std::uint8_t source) {
  std::lock_guard lock(mutex_);
  auto const path = NodeStore::normalize(streamPath);
  for (auto& [root, clock] : clocks_) {
    for (auto& stream : clock->streams) {
      if (stream->def.path == path) stream->recordTrigger = DemodRecordTrigger{index, source};
    }
  }
}

void Instruments::setImpedanceLoad(std::string_view device, ImpedanceLoad const& load) {
  std::lock_guard lock(mutex_);
  auto it = clocks_.find(device);
  if (it == clocks_.end() || !it->second->impedance) {
    throw std::invalid_argument("impedance load: no impedance unit on " + std::string(device));
  }
  it->second->impedance->load = load;
  it->second->impedance->loadChangedTick = it->second->now.load();
}

void Instruments::setSeed(std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  seed_ = seed;
}

void Instruments::setDemodSignal(std::string_view streamPath, DemodSignal const& signal) {
  checkDemodSignal(signal);
  std::lock_guard lock(mutex_);
  auto const path = demodStreamPath(streamPath);
  for (auto& [root, clock] : clocks_) {
    for (auto& stream : clock->streams) {
      if (stream->def.path != path || stream->def.type != NodeType::demodSample) continue;
      // Each stream draws its own noise, the same in every run of one seed.
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the path
      for (char const c : path) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
      stream->demod.shaper = DemodShaper(signal, seed_ ^ hash);
      stream->signalGiven = true;
      return;
    }
  }
  throw std::invalid_argument("signal: no demodulator stream " + path);
}

void Instruments::setStepBound(std::uint64_t records) {
  std::lock_guard lock(mutex_);
  stepBound_ = records;
}

void Instruments::setWorkerThreads(unsigned threads) {
  std::lock_guard lock(mutex_);
  workers_.reset();
  workerThreads_ = threads;
}

void Instruments::advanceClock(Clock& clock, std::uint64_t ticks) {
  auto const from = clock.now.load();
  auto const to = from + ticks;
  clock.now.store(to);
  if (clock.root != "qx") store_.set("/" + clock.root + "/raw/stats/sync", static_cast<std::int64_t>(to), true);
  // The demodulator streams read what they need first. When several of them
  // have much due, the workers make them, stream by stream in order, while
  // this thread delivers every stream in its turn as soon as it is made (and
  // makes the others then, as if none were made ahead). Only streams whose
  // sinks take records alone are made ahead: samples are four times their
  // size, and a sink that copies them reads them best from the cache.
  std::vector<Stream*> ahead;
  std::uint64_t total = 0;
  bool bounded = true;
  for (auto& stream : clock.streams) {
    if (stream->def.type != NodeType::demodSample) continue;
    planDemod(clock, *stream, from, to);
    if (stream->demod.due == 0 || stream->demod.keepSamples) continue;
    ahead.push_back(stream.get());
    total += stream->demod.due;
    bounded = bounded && stream->demod.due <= maxStreamSamplesMadeAhead;
  }
  if (workerThreads_ == 0 || ahead.size() < 2 || !bounded || total < minSamplesMadeAhead) ahead.clear();

  // Delivers the streams in their order up to `until`, which was made ahead
  // (all of them for nullptr).
  std::size_t cursor = 0;
  auto deliverUpTo = [&](Stream* until) {
    while (cursor < clock.streams.size()) {
      auto& stream = *clock.streams[cursor++];
      if (&stream == until) {
        deliverDemod(stream);
      } else if (stream.def.type != NodeType::demodSample) {
        runStream(clock, stream, from, to);
      } else {
        while (stream.demod.due > 0) {
          makeDemod(stream.demod, stream.last, stream.gap, stream.sequence, stream.scratch, *recordPool_,
                    maxBatchRecords);
          deliverDemod(stream);
        }
      }
      stream.demod.batches.clear();
      stream.demod.sinks.clear();
      if (&stream == until) return;
    }
  };
  if (!ahead.empty()) {
    if (!workers_) workers_ = std::make_unique<Workers>(workerThreads_);
    workers_->run(
        ahead.size(),
        [&](std::size_t n) {
          auto& stream = *ahead[n];
          makeDemod(stream.demod, stream.last, stream.gap, stream.sequence, stream.scratch, *recordPool_,
                    stream.demod.due);
        },
        [&](std::size_t n) { deliverUpTo(ahead[n]); });
  }
  deliverUpTo(nullptr);
}

bool Instruments::startStep(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to, std::uint64_t& dt,
                            std::int64_t& scopeLength, std::uint64_t& due) {
  auto const& def = stream.def;
  bool const enabled = def.enablePath.empty() || intAt(store_, def.enablePath, 0) != 0;
  if (!enabled || !store_.hasSubscribers(def.path)) {
    stream.active = false;
    return false;
  }
  if (!stream.active) {
    stream.active = true;
    stream.last = from;
    stream.start = from;
    stream.nextLoss = stream.sequence + stream.lossEvery;
  }
  if (def.pace == Pace::scope) {
    scopeLength = std::clamp<std::int64_t>(intAt(store_, def.base + "/length", 4096), 16, std::int64_t{1} << 20);
    auto const time = std::clamp<std::int64_t>(intAt(store_, def.base + "/time", 0), 0, 16);
    auto const holdoff = ticksBetween(clock.clockbase, realAt(store_, def.pacePath, 0.1), Pace::period);
    dt = std::max<std::uint64_t>(std::uint64_t{scopeSegments_} * (static_cast<std::uint64_t>(scopeLength) << time),
                                 holdoff);
  } else {
    dt = ticksBetween(clock.clockbase, realAt(store_, def.pacePath, 0.0), def.pace);
  }
  if (dt == 0) {
    // Not a usable pace: the stream restarts from here once it has one.
    stream.last = to;
    return false;
  }
  // A stream held back sends what is due up to that far behind the clock.
  auto const until = to - std::min(to, stream.holdBack);
  if (until <= stream.last) return false;
  due = (until - stream.last) / dt;
  if (stepBound_ != 0 && due > stepBound_) {
    // Fallen behind: the oldest records due are skipped, and a planned gap
    // counts them as its own.
    auto const skipped = due - stepBound_;
    stream.last += skipped * dt;
    stream.sequence += skipped;
    stream.gap -= std::min(stream.gap, skipped);
    due = stepBound_;
  }
  if (stream.lossEvery != 0 && due > 0 && stream.sequence >= stream.nextLoss) {
    // A planned loss has fallen due: the first samples of this step go.
    stream.gap += stream.lossSamples;
    stream.nextLoss = stream.sequence + stream.lossEvery;
  }
  return due > 0;
}

void Instruments::planDemod(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to) {
  auto& demod = stream.demod;
  demod.due = 0;
  demod.batches.clear();
  std::uint64_t dt = 0, due = 0;
  std::int64_t scopeLength = 0;
  if (!startStep(clock, stream, from, to, dt, scopeLength, due)) return;
  auto const& def = stream.def;
  auto const root = deviceRoot(def.path);
  auto const osc = intAt(store_, def.base + "/oscselect", 0);
  demod.dt = dt;
  demod.due = due;
  demod.clockbase = clock.clockbase;
  demod.freq = realAt(store_, root + "/oscs/" + std::to_string(osc) + "/freq", 0.0);
  demod.response = nullptr;
  // A signal given for the stream is what it carries (made on the plain road); else the device's models.
  if (!stream.signalGiven) {
    auto const impedance =
        clock.impedance ? impedanceDemodInput(store_, *clock.impedance, root, def.base) : std::nullopt;
    if (impedance) {
      followResponse(stream, *impedance, 0.0, seed_, from);
    } else if (clock.response) {
      followResponse(stream, readResponseInput(store_, *clock.response, root, def.base, osc), clock.response->noise,
                     clock.response->seed, from);
    }
  }
  demod.dio = static_cast<std::uint32_t>(intAt(store_, root + "/dios/0/output", 0));
  demod.trigger = stream.recordTrigger;
  demod.origin = stream.start;
  demod.sinks = store_.sinksOf(def.path);
  // Records are made beside the samples for the sinks that take them; the
  // samples are kept while any other sink wants them.
  bool const records = std::any_of(demod.sinks.begin(), demod.sinks.end(),
                                    [&](auto const& sink) { return sink->takesDemodRecords(def.path); });
  bool const samples = std::any_of(demod.sinks.begin(), demod.sinks.end(),
                                   [&](auto const& sink) { return !sink->takesDemodRecords(def.path); });
  demod.ticksPerSample = records ? demodTicksPerSample(realAt(store_, root + "/system/properties/maxdemodrate", 0.0),
                                                       realAt(store_, root + "/system/properties/timebase", 0.0))
                                 : 0;
  demod.keepSamples = samples || demod.ticksPerSample == 0;
}

void Instruments::followResponse(Stream& stream, ResponseInput const& input, double noise, std::uint64_t seed,
                                 std::uint64_t from) {
  if (!stream.response) stream.response = std::make_unique<ResponseState>(seed, stream.def.path);
  stream.response->follow(input, from, stream.demod.clockbase);
  stream.demod.freq = input.frequency;
  stream.demod.noise = noise;
  stream.demod.response = stream.response.get();
}

void Instruments::deliverDemod(Stream& stream) {
  auto const& demod = stream.demod;
  for (auto const& made : demod.batches) {
    StreamBatch batch;
    batch.path = stream.def.path;
    batch.type = stream.def.type;
    batch.count = made.count;
    if (made.samplesBytes > 0) batch.data = {demod.samples.data() + made.samplesAt, made.samplesBytes};
    if (made.encodedBytes > 0) {
      batch.encoded = {made.encoded->data() + made.encodedAt, made.encodedBytes};
      batch.encodedRecords = made.records;
      batch.encodedTicksPerSample = demod.ticksPerSample;
      batch.encodedOwner = made.encoded;
    }
    batch.timestamp = made.timestamp;
    for (auto const& sink : demod.sinks) sink->deliver(batch);
  }
}

void Instruments::runStream(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to) {
  std::uint64_t dt = 0, due = 0;
  std::int64_t scopeLength = 0;
  if (!startStep(clock, stream, from, to, dt, scopeLength, due)) return;
  auto const& def = stream.def;
  auto const sinks = store_.sinksOf(def.path);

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
      case NodeType::counterSample:
        written = fillScratch<QXCntSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                           [&](std::uint64_t ts, std::uint32_t k) {
                                             return QXCntSample{ts, static_cast<std::int32_t>(stream.sequence + k), 0};
                                           });
        break;
      case NodeType::triggerSample:
        written = fillScratch<QXTrigSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                            [&](std::uint64_t ts, std::uint32_t) {
                                              return QXTrigSample{ts, ts, 1, 0, 0, 0, 0, 0};
                                            });
        break;
      case NodeType::impedanceSample: {
        if (!stream.response) stream.response = std::make_unique<ResponseState>(seed_, def.path);
        ImpedanceSampler const sampler(store_, clock.impedance.value_or(ImpedanceUnit{}), "/" + clock.root,
                                       *stream.response, from, cb);
        written = fillScratch<QXImpedanceSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                                 [&](std::uint64_t ts, std::uint32_t) { return sampler.sampleAt(ts); });
        break;
      }
      case NodeType::auxinSample:
        written = fillScratch<QXAuxInSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                             [&](std::uint64_t ts, std::uint32_t) {
                                               double const angle = twoPi * std::fmod(static_cast<double>(ts) / cb, 1.0);
                                               return QXAuxInSample{ts, 0.1 * std::sin(angle), 0.1 * std::cos(angle)};
                                             });
        break;
      case NodeType::pidErrorSample: {
        auto& loop = pidLoop(def.path);
        double const p = realAt(store_, def.base + "/p", 0.0);
        double const i = realAt(store_, def.base + "/i", 0.0);
        double const offset = 0.01 * (std::fabs(p - loop.p0) + std::fabs(i - loop.i0));
        double const spread = loop.sigma * (1.0 + std::fabs(p - loop.p0));
        written = fillScratch<QXDoubleDataTS>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                              [&](std::uint64_t ts, std::uint32_t) {
                                                return QXDoubleDataTS{ts, offset + spread * loop.normal(loop.noise)};
                                              });
        break;
      }
      case NodeType::dioSample: {
        auto const bits = static_cast<std::uint32_t>(intAt(store_, def.base + "/output", 0));
        // The high parts of the device's square signals raise their DIO bits.
        std::vector<Stream const*> squares;
        for (auto const& other : clock.streams) {
          if (other->active && other->demod.shaper.signal().kind == DemodSignal::Kind::square) {
            squares.push_back(other.get());
          }
        }
        written = fillScratch<QXDIOSample>(stream.scratch, stream.filled, first, dt, chunk, stream.gap,
                                           [&](std::uint64_t ts, std::uint32_t) {
                                             auto input = bits;
                                             for (auto const* square : squares) {
                                               auto const& shaper = square->demod.shaper;
                                               if (ts >= square->start && shaper.highAt(ts - square->start, cb)) {
                                                 input |= shaper.signal().dio;
                                               }
                                             }
                                             return QXDIOSample{ts, input, 0};
                                           });
        break;
      }
      case NodeType::scopeWave: {
        // One shot: its segments, each a batch of a header and then each
        // enabled channel's samples.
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
        auto const length = static_cast<std::size_t>(scopeLength);
        auto const samples = length * std::max<std::uint32_t>(channels, 1);
        auto const span = static_cast<std::uint64_t>(scopeLength << time);
        for (std::uint32_t segment = 0; segment < scopeSegments_; ++segment) {
          stream.scratch.assign(offsetof(QXScopeWave, wave) + samples * sizeof(std::int16_t), 0);
          stream.filled = stream.scratch.size();
          QXScopeWave header{};
          header.timestamp = stream.last - std::uint64_t{scopeSegments_ - 1 - segment} * span;
          header.triggertimestamp = header.timestamp - span;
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
          header.segmentnumber = segment;
          header.totalsamples = static_cast<std::uint64_t>(scopeLength);
          header.blockmarker = 1;
          header.samplecount = static_cast<std::uint32_t>(scopeLength);
          std::memcpy(stream.scratch.data(), &header, offsetof(QXScopeWave, wave));
          auto* wave = reinterpret_cast<std::int16_t*>(stream.scratch.data() + offsetof(QXScopeWave, wave));
          // Channel 1 (the first enabled) has a period of 64 samples, channel 2 of 32.
          std::uint32_t enabled = 0;
          for (std::uint32_t ch = 0; ch < 2; ++ch) {
            if (((mask >> ch) & 1u) == 0 && channels != 0) continue;
            double const period = ch == 0 ? 64.0 : 32.0;
            auto* out = wave + std::size_t{enabled} * length;
            for (std::size_t i = 0; i < length; ++i) {
              out[i] = static_cast<std::int16_t>(16000.0 * std::sin(twoPi * static_cast<double>(i) / period));
            }
            if (++enabled == std::max<std::uint32_t>(channels, 1)) break;
          }
          StreamBatch batch;
          batch.path = def.path;
          batch.type = def.type;
          batch.count = 1;
          batch.data = std::span<std::uint8_t const>(stream.scratch.data(), stream.filled);
          batch.timestamp = header.timestamp;
          batch.scopeSegments = scopeSegments_;
          batch.scopeBlocks = scopeBlocks_;
          batch.scopeDroppedBlock = scopeDroppedBlock_;
          scopeDroppedBlock_ = -1;
          for (auto const& sink : sinks) sink->deliver(batch);
        }
        continue;
      }
      case NodeType::int64:
      case NodeType::real:
      case NodeType::complex:
      case NodeType::string:
      case NodeType::bytes:
      case NodeType::vector:
      case NodeType::demodSample:
        return;
    }
    stream.last = first + std::uint64_t{chunk} * dt;
    stream.sequence += chunk;
    due -= chunk;
    deliver(written);
  }
}

}  // namespace tolva::sim
