/*
 * Turns the used waveforms of a compilation into numbered, placed blocks of waveform memory and
 * writes the text that lists them. The records come from a front-end table, another manager or
 * JSON, and the steps change the records given to setUsedWaveforms in place. Indices have to come
 * first, since unmapped placement and the index text are ordered by them. Sizes follow from the
 * samples, so CSV files are read before a size is taken. FIFO placement relies on the sizes stored
 * by assignWaveformAllocationSizes, while allocateWaveforms works them out itself. Both take
 * nextSegmentAddress_ as their start and move it on at the end.
 */
#include "wavl/waveforms/wavetable_ir.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "wavl/common/error_messages.h"
#include "wavl/waveforms/memory_allocator.h"

namespace tolva {
namespace {

// Integer division does the rounding: 130 with step 64 gives 193 / 64 = 3, so 192. The sum value +
// step - 1 must fit in 32 bits, or the result wraps to a small number; dataSize caps waveform
// sizes for this reason.
std::uint32_t roundUp(std::uint32_t value, std::uint32_t step) { return (value + step - 1) / step * step; }
std::uint64_t roundUp64(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

}  // namespace

WavetableIR::WavetableIR(WavetableFront const& front, DeviceConstants const& constants, std::uint32_t baseAddress,
                         std::uint64_t cacheSize, std::filesystem::path const& cacheDir,
                         std::weak_ptr<CancelCallback> cancel)
    : WavetableIR(front, constants, baseAddress, makeCsvReader(cacheSize, cacheDir), std::move(cancel)) {}

WavetableIR::WavetableIR(detail::WavetableManager<WaveformIR> const& manager, DeviceConstants const& constants,
                         std::uint32_t baseAddress, std::uint64_t cacheSize, std::filesystem::path const& cacheDir,
                         std::weak_ptr<CancelCallback> cancel)
    : WavetableIR(manager, constants, baseAddress, makeCsvReader(cacheSize, cacheDir), std::move(cancel)) {}

// Builds a new WaveformIR record from each front-end record. The tracker is seeded with the
// indices the front-end waveforms already hold, and the used list stays empty until
// setUsedWaveforms is called.
WavetableIR::WavetableIR(WavetableFront const& front, DeviceConstants const& constants, std::uint32_t baseAddress,
                         std::shared_ptr<WaveformFileReader> reader, std::weak_ptr<CancelCallback> cancel)
    : constants_(constants),
      nextSegmentAddress_(baseAddress),
      firstWaveformOffset_(baseAddress),
      reader_(std::move(reader)),
      tracker_(static_cast<std::int32_t>(constants.waveIndexLimit), front.manager()),
      cancelCallback_(std::move(cancel)) {
  manager_.lineNr = front.manager().lineNr;
  manager_.waveIndex = front.manager().waveIndex;
  for (auto const& w : front.manager().waveforms()) {
    manager_.insertWaveform(std::make_shared<WaveformIR>(*w));
  }
}

WavetableIR::WavetableIR(detail::WavetableManager<WaveformIR> const& manager, DeviceConstants const& constants,
                         std::uint32_t baseAddress, std::shared_ptr<WaveformFileReader> reader,
                         std::weak_ptr<CancelCallback> cancel)
    : constants_(constants),
      nextSegmentAddress_(baseAddress),
      firstWaveformOffset_(baseAddress),
      reader_(std::move(reader)),
      manager_(manager),
      tracker_(static_cast<std::int32_t>(constants.waveIndexLimit), manager),
      cancelCallback_(std::move(cancel)) {}

// A missing key or a value of another kind throws before any table is built. The tracker collects
// the indices in use from the waveforms read here; the used list has to be set afterwards.
std::shared_ptr<WavetableIR> WavetableIR::fromJson(boost::json::value const& json, DeviceConstants const& constants,
                                                   std::uint32_t baseAddress,
                                                   std::shared_ptr<WaveformFileReader> reader,
                                                   std::weak_ptr<CancelCallback> cancel) {
  auto const& managerJson = json.as_object().at("wavetableManager").as_object();
  auto const& waveforms = managerJson.at("waveforms").as_array();
  detail::WavetableManager<WaveformIR> manager;
  manager.lineNr = static_cast<std::int32_t>(managerJson.at("lineNr").as_int64());
  manager.waveIndex = static_cast<std::int32_t>(managerJson.at("waveIndex").as_int64());
  for (auto const& element : waveforms) {
    manager.insertWaveform(WaveformIR::adopt(Waveform::fromJson(element, constants)));
  }
  return std::make_shared<WavetableIR>(manager, constants, baseAddress, std::move(reader), std::move(cancel));
}

boost::json::value WavetableIR::toJson() const {
  boost::json::array waveforms;
  for (auto const& w : manager_.waveforms()) waveforms.push_back(w->toJson());
  boost::json::object managerJson;
  managerJson["lineNr"] = manager_.lineNr;
  managerJson["waveIndex"] = manager_.waveIndex;
  managerJson["waveforms"] = std::move(waveforms);
  boost::json::object root;
  root["wavetableManager"] = std::move(managerJson);
  return root;
}

std::shared_ptr<WaveformIR> WavetableIR::getWaveformByName(std::optional<std::string> const& name) const {
  return name ? manager_.find(*name) : nullptr;
}

void WavetableIR::forEachUsedWaveform(std::function<void(std::shared_ptr<WaveformIR> const&)> const& function,
                                      WaveOrder order) const {
  // Sorting a copy keeps used_ in its own order, which the list order and the claiming of cache
  // lines depend on. It also lets the callback change used_ without disturbing this loop. The
  // sorts are stable, so waveforms with equal keys stay in list order.
  auto sorted = used_;
  if (order == WaveOrder::waveIndex) {
    std::stable_sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a->waveIndex < b->waveIndex; });
  } else if (order == WaveOrder::address) {
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto const& a, auto const& b) { return a->globalAddress < b->globalAddress; });
  }
  for (auto const& w : sorted) function(w);
}

// Explicit indices are kept and only waveforms still at -1 get an automatic one. Fillers then
// close the remaining holes; each joins both the manager and the used list, so the later steps
// size, place and list it like any other waveform.
void WavetableIR::assignWaveIndexImplicit() {
  for (auto const& w : used_) {
    if (w->waveIndex == -1) {
      w->waveIndex = tracker_.assignAuto(tracker_.getNextAutoIndex());
    }
  }
  tracker_.getNextAutoIndex();
  while (tracker_.hasGaps()) {
    auto filler = std::make_shared<WaveformIR>(manager_.uniqueName("filler"), Waveform::File::gen, constants_);
    // A filler reserves the shortest playable length without sample values of its own.
    filler->signal = Signal(Signal::ReserveOnly{}, constants_.minPlayLength, MarkerBitsPerChannel{0});
    filler->genFunc = "filler";
    // The allocation steps throw for a used waveform that is not marked for load.
    filler->load = true;
    manager_.insertWaveform(filler);
    used_.push_back(filler);
    // The filler takes the index at the tracker's cursor, which is why getNextAutoIndex is called
    // before the loop and again after each filler.
    filler->waveIndex = tracker_.assignAuto(tracker_.cursor);
    tracker_.getNextAutoIndex();
  }
}

// Pads each length up to the granule and then to the waveform's own minimum: with a granule of 16,
// 100 samples become 112, or 128 if the minimum is 128. Empty waveforms stay empty, and a negative
// minimum counts as 0.
void WavetableIR::alignWaveformSizes() {
  for (auto const& w : used_) {
    std::uint64_t const length = w->signal.length;
    if (length == 0) continue;
    std::uint64_t const granule = constants_.playLengthGranule;
    std::uint64_t padded = (length + granule - 1) / granule * granule;
    padded = std::max<std::uint64_t>(padded, static_cast<std::uint64_t>(std::max(w->minLengthSamples, 0)));
    if (padded != length) w->signal.resizeSamples(padded);
  }
}

// Sizes and addresses of waveform memory are 32-bit numbers. A waveform may
// take at most what, rounded up to a cache line, still is one; more than that
// would be placed over other waveforms or the program.
std::uint32_t WavetableIR::dataSize(WaveformIR const& waveform) const {
  std::uint64_t const unit = std::max<std::uint64_t>(constants_.cacheLineSize, 64);
  // With a 64-byte unit this is 4294967232. One byte more would round up to 2^32, which is 0 in 32
  // bits.
  std::uint64_t const largest = (std::uint64_t{1} << 32) - unit;
  std::uint64_t const bytes = waveform.getBytesPerDevice();
  if (bytes > largest) {
    throw WavetableException("Waveform allocation error: waveform '" + waveform.name + "' needs " +
                             std::to_string(bytes) + " bytes of waveform memory, more than the " +
                             std::to_string(largest) + " one waveform can take in 32-bit addresses");
  }
  return static_cast<std::uint32_t>(bytes);
}

std::uint32_t WavetableIR::placedSize(WaveformIR const& waveform) const { return roundUp(dataSize(waveform), 64); }

// Does nothing for waveforms that are not CSV files or already hold samples, so both the sizing
// and the placement step can call it without reading a file twice.
void WavetableIR::loadWaveform(std::shared_ptr<WaveformIR> const& waveform) {
  if (waveform->type != Waveform::File::csv) return;
  if (waveform->signal.reserveOnly) waveform->signal.getData();
  if (!waveform->signal.data.empty()) return;
  if (!reader_) {
    throw WavetableException("no reader for waveform file '" +
                             (waveform->file ? waveform->file->name : waveform->name) + "'");
  }
  // The reader fills front-end records; the samples are what it is asked for.
  WaveformFront front(waveform->name, waveform->type, constants_);
  front.file = waveform->file;
  try {
    reader_->csvFileToWaveform(front, constants_.type);
  } catch (std::exception const& e) {
    // The text is copied while the caught exception is alive. Any reader failure leaves here as a
    // WavetableException with a non-empty text.
    std::string const text = e.what();
    throw WavetableException(text.empty() ? "CSV Exception" : text);
  }
  // Replaces the whole signal, its length included.
  waveform->signal = front.signal;
}

void WavetableIR::assignWaveformAllocationSizes() {
  auto const cancel = cancelCallback_.lock();
  for (auto const& w : used_) {
    // A cancelled run skips the remaining waveforms without an error, and their allocationSize
    // keeps its earlier value. An expired callback locks to null and counts as not cancelled.
    if (cancelled(cancel)) continue;
    if (!w->load) {
      throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformNotMarkedForLoad, w->name));
    }
    loadWaveform(w);
    w->allocationSize = placedSize(*w);
  }
}

void WavetableIR::updateWaveforms(bool fifo, bool mapped) {
  if (fifo) {
    allocateWaveformsForFifo();
  } else {
    allocateWaveforms(mapped);
  }
}

// Works in two passes: the first lays waveforms out as offsets from the segment start, the second
// adds the header size, known only once they are counted, and marks those that can stay in the
// cache.
void WavetableIR::allocateWaveforms(bool mapped) {
  auto const cancel = cancelCallback_.lock();
  std::uint32_t const line = constants_.cacheLineSize;
  // Counted in 64 bits, so that waveforms passing the end of the 32-bit
  // address space together are refused below, not wrapped around.
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  std::uint32_t lastSize = 0;
  std::vector<std::shared_ptr<WaveformIR>> placed;
  forEachUsedWaveform(
      [&](std::shared_ptr<WaveformIR> const& w) {
        if (cancelled(cancel)) return;
        if (!w->load) {
          throw WavetableException(ErrorMessages::format(ErrorMessageT::WaveformNotMarkedForLoad, w->name));
        }
        loadWaveform(w);
        std::uint32_t const size = placedSize(*w);
        // A waveform shares the current line only if it fits in the rest of it and the one before
        // was no larger than a line. With 256-byte lines, sizes 64, 128 and 128 go to offsets 0,
        // 64 and 256, because the third would end at 320.
        bool const packs = count > 0 && lastSize <= line && offset + size <= roundUp64(offset, line);
        if (!packs) {
          offset = roundUp64(offset, line);
          w->alignment = line;
        }
        w->globalAddress = static_cast<std::uint32_t>(nextSegmentAddress_ + offset);
        offset += size;
        ++count;
        lastSize = size;
        placed.push_back(w);
      },
      mapped ? WaveOrder::list : WaveOrder::waveIndex);

  // Five waveforms give 84 + 160 = 244, so 256 with 256-byte lines; six give 276, so 512. Being a
  // multiple of the line, the header shifts every waveform without changing its position within a
  // line.
  std::uint32_t const header = mapped ? 0 : roundUp(84 + 32 * count, line);
  std::uint64_t const end = std::uint64_t{nextSegmentAddress_} + header + offset;
  if (end > 0xFFFFFFFFu) {
    throw WavetableException("Waveform allocation error: the waveforms need " + std::to_string(end) +
                             " bytes of waveform memory up to their end, more than 32-bit addresses reach");
  }
  // One entry per cache line, holding the memory address claimed for it. Claims are made in used_
  // order, so the earlier waveform in that list wins a contested line.
  std::vector<std::uint32_t> lines(constants_.waveformCacheSize / line, MemoryAllocator::unusedCacheLine);
  for (auto const& w : used_) {
    // Waveforms skipped by a cancel have no offset from this run to shift.
    if (std::find(placed.begin(), placed.end(), w) == placed.end()) continue;
    w->globalAddress += header;
    std::uint32_t const data = dataSize(*w);
    // An empty window at position 0 would make position + window - 1 wrap around.
    if (data == 0) continue;
    std::uint32_t const window = std::min(constants_.waveformLineLimit * line, data);
    std::uint32_t const position = w->globalAddress % constants_.waveformCacheSize;
    // A window running past the end of the cache is not split, so the waveform is not marked
    // resident.
    if (static_cast<std::uint64_t>(position) + window > constants_.waveformCacheSize) continue;
    std::uint32_t const first = position / line;
    std::uint32_t const last = (position + window - 1) / line;
    bool free = true;
    for (std::uint32_t l = first; l <= last && free; ++l) free = lines[l] == MemoryAllocator::unusedCacheLine;
    if (!free) continue;
    std::uint32_t const block = w->globalAddress / line * line;
    for (std::uint32_t l = first; l <= last; ++l) lines[l] = block + (l - first) * line;
    w->cacheResident = true;
  }
  firstWaveformOffset_ += header;
  nextSegmentAddress_ = static_cast<std::uint32_t>(end);
}

// Waveforms with a fixed place are allocated first, before the others can take the cache from
// them. Those with an allocationSize of 0 get no address, so the sizes must have been assigned
// before.
void WavetableIR::allocateWaveformsForFifo() {
  MemoryAllocator allocator(constants_, nextSegmentAddress_);
  std::set<std::uint32_t> fixedLines;
  for (auto const& w : used_) {
    if (w->allocationSize == 0 || !w->fixed) continue;
    MemoryBlock const block = allocator.allocateCLAligned(w->allocationSize);
    if (!block.valid) {
      throw WavetableException("Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size");
    }
    // Records the cache lines under the start of each fixed block, at most fifoWaveformLineLimit
    // of them, for the reloading allocation in the second pass.
    for (std::uint64_t k = 0, address = block.start; k < constants_.fifoWaveformLineLimit && address < block.end;
         ++k, address += constants_.cacheLineSize) {
      fixedLines.insert(allocator.cacheLineOf(static_cast<std::uint32_t>(address)));
    }
    w->globalAddress = block.start;
    w->cacheResident = block.cached;
  }
  for (auto const& w : used_) {
    if (w->allocationSize == 0 || w->fixed) continue;
    MemoryBlock block = allocator.allocateCLAligned(w->allocationSize);
    // Only waveforms without a fixed place have this second way to get memory; for fixed ones the
    // first failure is final.
    if (!block.valid) block = allocator.allocateReloadingCL(w->allocationSize, fixedLines);
    if (!block.valid) {
      throw WavetableException("Waveform allocation error: Out of memory");
    }
    w->globalAddress = block.start;
    w->cacheResident = block.cached;
  }
  if (!allocator.allocated().empty()) {
    nextSegmentAddress_ = allocator.allocated().back().end;
  }
}

std::string WavetableIR::getJsonIndex(SampleFormat format) const {
  boost::property_tree::ptree entries;
  forEachUsedWaveform(
      [&](std::shared_ptr<WaveformIR> const& w) {
        if (w->load && w->signal.length != 0) entries.push_back({"", w->toJsonElement(format)});
      },
      WaveOrder::waveIndex);
  boost::property_tree::ptree root;
  root.add_child("waveforms", entries);
  std::ostringstream out;
  // The false asks for compact output without indentation. write_json puts every value in quotes,
  // numbers included.
  boost::property_tree::write_json(out, root, false);
  return out.str();
}

}  // namespace tolva
