/*
 * Holds the waveforms of one compilation in creation order and answers lookups by name and by
 * generating call. Generated waveforms pass through registerWaveform, which files their list
 * position under a key built from function and arguments; waveforms from files go straight into
 * the list, and CSV samples are read when loadWaveform needs them. The filed positions hold
 * because the list only grows. The table also gives out wave indices through a tracker and counts
 * computed samples against one bound.
 */
#include "wavl/waveforms/wavetable_front.h"

#include <cmath>
#include <cstdio>

#include "base/logging/log_record.h"
#include "wavl/common/error_messages.h"
#include "wavl/waveforms/csv_parser.h"

namespace tolva {
namespace {

// A key under which all arguments lists that compare equal meet. Reals equal
// within 2^-52: from magnitude 2 on that means the same double; below it they
// share a coarse bucket, unless one lies so close to a bucket edge that an
// equal partner could sit on the other side ("uncertain").
std::string reuseKey(std::string const& funName, std::vector<Value> const& args, bool& uncertain) {
  std::string key = funName;
  key += '\x1f';
  key += std::to_string(args.size());
  for (auto const& arg : args) {
    key += '\x1f';
    // The type digit keeps values of different types apart even when their text is the same.
    key += static_cast<char>('0' + arg.type);
    switch (arg.type) {
      case Value::string: {
        std::string const text = arg.toString();
        // The length prefix stops a text that holds the separator from passing for two arguments;
        // "ab" becomes 2:ab.
        key += std::to_string(text.size()) + ':' + text;
        break;
      }
      case Value::real: {
        double const v = boost::get<double>(arg.value);
        // llround gives no defined result for NaN, so it is taken out first.
        if (std::isnan(v)) {
          key += "nan";
        } else if (std::fabs(v) >= 2.0) {
          char bits[32];
          std::snprintf(bits, sizeof bits, "%a", v);
          key += bits;
        } else {
          double const scaled = std::ldexp(v, 20);
          // This is the point where llround changes bucket. 0.5 scales to 524288, half a step from
          // the edge at 524288.5, and is certain. Equal reals differ by at most 2^-52, about
          // 2.3e-10 after scaling, so the margin of 1e-6 catches a pair split by an edge.
          double const edge = std::floor(scaled) + 0.5;
          uncertain = uncertain || std::fabs(scaled - edge) < 1e-6;
          key += std::to_string(std::llround(scaled));
        }
        break;
      }
      case Value::none:
        break;
      case Value::integer:
      case Value::boolean:
        key += std::to_string(arg.toInt());
        break;
    }
  }
  return key;
}

}  // namespace

std::int32_t WaveIndexTracker::assign(std::int32_t index) {
  // Restarts the automatic search at 0; getNextAutoIndex skips used indices, so no taken one is
  // offered again.
  cursor = 0;
  return assignAuto(index);
}

std::int32_t WaveIndexTracker::assignAuto(std::int32_t index) {
  // Both checks come before the insert, so a refused index leaves the set unchanged. With a limit
  // of 8 the last index is 7.
  if (used.contains(index)) {
    throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformIndexUsed));
  }
  if (index >= limit) {
    throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformIndexBeyondTable));
  }
  used.insert(index);
  return index;
}

// Reserves nothing: until the index is assigned, a second call returns it again. It may reach the
// limit, which assignAuto then refuses.
std::int32_t WaveIndexTracker::getNextAutoIndex() {
  while (used.contains(cursor)) ++cursor;
  return cursor;
}

// Relies on getNextAutoIndex having moved the cursor to the first free index: with 0, 1 and 4 used
// it stands at 2, below 4, so there is a gap; with 0, 1 and 2 used it stands at 3 and there is
// none.
bool WaveIndexTracker::hasGaps() const { return !used.empty() && cursor < *used.rbegin(); }

WavetableFront::WavetableFront(DeviceConstants const& constants, std::uint32_t baseAddress,
                               std::shared_ptr<WaveformFileReader> reader)
    : constants_(constants),
      baseAddress_(baseAddress),
      reader_(std::move(reader)),
      tracker_(static_cast<std::int32_t>(constants.waveIndexLimit)) {}

WavetableFront::WavetableFront(DeviceConstants const& constants, std::uint32_t baseAddress, std::uint64_t cacheSize,
                               std::filesystem::path const& cacheDir)
    : WavetableFront(constants, baseAddress, makeCsvReader(cacheSize, cacheDir)) {}

std::shared_ptr<WaveformFileReader> makeCsvReader(std::uint64_t cacheSize, std::filesystem::path const& cacheDir) {
  return std::make_shared<CsvParser>(std::make_shared<CachedParser>(cacheSize, cacheDir));
}

// The result has neither file nor function, so checkWaveformInitialized refuses it until one is
// set.
std::shared_ptr<WaveformFront> WavetableFront::newEmptyWaveform(std::string const& name) {
  auto waveform = std::make_shared<WaveformFront>(manager_.uniqueName(name), Waveform::File::gen, constants_);
  registerWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::fromFile(std::string const& name, std::string const& fileName,
                                                        Waveform::File::Type type) {
  auto waveform = std::make_shared<WaveformFront>(name, type, constants_);
  waveform->file = std::make_shared<Waveform::File>(fileName);
  // Must run before the insertion, or the new waveform would find itself. Lookups by name keep
  // giving the first one.
  if (auto earlier = manager_.find(name)) {
    earlier->duplicateName = true;
    waveform->duplicateName = true;
  }
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveformFromFile(std::string const& name,
                                                                   std::string const& fileName,
                                                                   Waveform::File::Type type) {
  auto waveform = fromFile(name, fileName, type);
  manager_.insertWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveformFromFile(std::string const& name, Signal const& signal,
                                                                   std::string const& fileName,
                                                                   Waveform::File::Type type) {
  auto waveform = fromFile(name, fileName, type);
  waveform->signal = signal;
  waveform->globalAddress = baseAddress_;
  manager_.insertWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(Signal signal, std::string const& funName,
                                                           std::vector<Value> const& args) {
  return newWaveform(manager_.uniqueName(funName), std::move(signal), funName, args);
}

std::shared_ptr<WaveformFront> WavetableFront::newWaveform(std::string const& name, Signal signal,
                                                           std::string const& funName,
                                                           std::vector<Value> const& args) {
  auto waveform = std::make_shared<WaveformFront>(name, Waveform::File::gen, constants_);
  waveform->signal = std::move(signal);
  // Function and arguments go in before registerWaveform, which builds the reuse key from them.
  waveform->genFunc = funName;
  waveform->functionArgValues = args;
  registerWaveform(waveform);
  return waveform;
}

std::shared_ptr<WaveformFront> WavetableFront::copyWaveform(std::shared_ptr<WaveformFront> const& waveform) {
  // The copy of a generated waveform is filed under the same call as its source and starts
  // unmodified. Whoever changes its samples has to set modified, or a later equal call could get
  // the changed samples.
  auto copy = std::make_shared<WaveformFront>(waveform, manager_.uniqueName(waveform->name));
  registerWaveform(copy);
  return copy;
}

void WavetableFront::loadWaveform(std::shared_ptr<WaveformFront> const& waveform) {
  if (waveform->type != Waveform::File::csv) {
    return;
  }
  // A reserve-only signal gets its zeros here; once data is present, the file is not read.
  if (waveform->signal.reserveOnly) {
    waveform->signal.getData();
  }
  if (!waveform->signal.data.empty()) {
    return;
  }
  if (!reader_) {
    throw WavetableException("no reader for waveform file '" +
                             (waveform->file ? waveform->file->name : waveform->name) + "'");
  }
  try {
    reader_->csvFileToWaveform(*waveform, constants_.type);
  } catch (WavetableException const&) {
    // Passes through with its own text, while other standard exceptions become a
    // WavetableException, so callers can handle one type.
    throw;
  } catch (std::exception const& e) {
    std::string const text = e.what();
    throw WavetableException(text.empty() ? "CSV Exception" : text);
  }
}

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByName(std::optional<std::string> const& name) const {
  return name ? manager_.find(*name) : nullptr;
}

void WavetableFront::registerWaveform(std::shared_ptr<WaveformFront> const& waveform) {
  if (waveform->type == Waveform::File::gen) {
    bool uncertain = false;
    // The size before insertion is the position the waveform is about to get, so the insertion
    // must follow. The uncertain flag can be ignored, because a lookup near a bucket edge searches
    // the whole list.
    reuseIndex_[reuseKey(waveform->genFunc, waveform->functionArgValues, uncertain)].push_back(
        manager_.waveforms().size());
  }
  manager_.insertWaveform(waveform);
}

std::shared_ptr<WaveformFront> WavetableFront::getWaveformByFunDescr(std::string const& funName,
                                                                     std::vector<Value> const& args) const {
  auto matches = [&](WaveformFront const& w) {
    if (w.type != Waveform::File::gen || w.genFunc != funName || w.modified ||
        w.functionArgValues.size() != args.size()) {
      return false;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Arguments without a value never match.
      if (w.functionArgValues[i].type == Value::none || !(w.functionArgValues[i] == args[i])) return false;
    }
    return true;
  };
  bool uncertain = false;
  std::string const key = reuseKey(funName, args, uncertain);
  if (!uncertain) {
    auto const bucket = reuseIndex_.find(key);
    if (bucket == reuseIndex_.end()) return nullptr;
    // The key only narrows the search; the full comparison decides. Positions ascend, so the
    // oldest match wins, as in the full scan below.
    for (std::size_t position : bucket->second) {
      auto const& w = manager_.waveforms()[position];
      if (matches(*w)) return w;
    }
    return nullptr;
  }
  for (auto const& w : manager_.waveforms()) {
    if (matches(*w)) return w;
  }
  return nullptr;
}

void WavetableFront::checkWaveformInitialized(std::string const& name) const {
  auto const waveform = manager_.find(name);
  if (!waveform) {
    throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformNameNotFound, name));
  }
  if (!waveform->file && waveform->genFunc.empty()) {
    throw WavetableException(ErrorMessages::format(ErrorMessageT::UninitializedWaveform));
  }
}

std::uint32_t WavetableFront::getWaveformSampleLength(std::string const& name) const {
  checkWaveformInitialized(name);
  // The check above throws for an unknown name, so find cannot return null here.
  return static_cast<std::uint32_t>(manager_.find(name)->signal.length);
}

bool WavetableFront::updateDioTableUsage(std::uint64_t entry, std::uint64_t bytes) {
  // Replaces the entry's earlier size, so repeated use counts once; the new size stays recorded
  // even when the result is false. A total equal to the cache size already gives false.
  dioTableUsage_[entry] = bytes;
  std::uint64_t total = 0;
  for (auto const& [e, b] : dioTableUsage_) total += b;
  return total < constants_.waveformCacheSize;
}

void WavetableFront::assignWaveIndex(std::shared_ptr<WaveformFront> const& waveform, std::int32_t index) {
  if (waveform->waveIndex == index) {
    return;
  }
  if (waveform->waveIndex != -1) {
    throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformIndexAssigned, waveform->name));
  }
  // The tracker may throw, so the waveform takes the index only afterwards and stays at -1,
  // meaning none, on a refusal.
  tracker_.assign(index);
  waveform->waveIndex = index;
}

void WavetableFront::updateWave(std::shared_ptr<WaveformFront> const& waveform, std::string const& newName) {
  manager_.rename(waveform, newName);
}

void WavetableFront::dummyWarning(std::string const& message, int) {
  TOLVA_LOG(warning) << "Warning not tracked: " << message;
}

void WavetableFront::claimSamples(std::uint64_t samples, std::string const& what) {
  // Subtracting avoids the overflow that adding a saturated UINT64_MAX would cause, and this check
  // keeps claimedSamples_ within the bound, so the difference cannot wrap. A refused claim is not
  // counted.
  if (samples > maxComputedSamples - claimedSamples_) {
    throw WavetableException(what + " needs " + std::to_string(samples) +
                             " samples, more than a compilation may compute: " + std::to_string(maxComputedSamples) +
                             " samples in all, " + std::to_string(claimedSamples_) + " of them computed before");
  }
  claimedSamples_ += samples;
}

std::uint64_t WavetableFront::getMemorySize() const {
  std::uint64_t total = 0;
  for (auto const& w : manager_.waveforms()) {
    // Only waveforms marked for loading count, each padded by itself: with a granule of 16 and a
    // minimum of 32, 40 samples take 48 and 20 take 32.
    if (!w->load) continue;
    std::uint64_t const length = w->signal.length;
    std::uint64_t padded = 0;
    if (length > 0) {
      std::uint64_t const granule = constants_.playLengthGranule;
      padded = (length + granule - 1) / granule * granule;
      padded = std::max<std::uint64_t>(padded, constants_.minPlayLength);
    }
    std::uint64_t const bits = padded * w->signal.channels * static_cast<std::uint64_t>(constants_.sampleBits);
    // Each waveform is rounded up to whole bytes before it is added.
    total += (bits + 7) / 8;
  }
  return total;
}

std::string WavetableFront::toString() const {
  std::string text;
  for (auto const& w : manager_.waveforms()) text += w->toString();
  return text;
}

}  // namespace tolva
