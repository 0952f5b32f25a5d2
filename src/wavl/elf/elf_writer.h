#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wavl/common/awg_device_type.h"
#include "wavl/elf/elf_raw_wave.h"

namespace tolva {

// Builds a 32-bit little-endian ELF image in memory: the program words as
// ".text" in a loadable segment at the memory offset, each waveform in a
// segment of its own at its device address, and named data sections.
// Section addresses, file offsets, segment sizes and alignments are laid out
// when the image is written.
class ElfWriter {
 public:
  explicit ElfWriter(std::uint16_t type);

  void prepareHeader(std::uint16_t type);
  void setMemoryOffset(std::uint64_t offset) { memoryOffset_ = offset; }

  void addCode(std::vector<std::uint32_t> const& words);
  void addData(void const* data, std::uint64_t size, std::string const& name);
  // Adds the waveform's samples (and `gap` zero bytes in front of them) as a
  // segment at globalAddress - gap. With `nobits`, a reserve-only waveform
  // takes memory but no file space. Returns the raw samples it will write;
  // their words are made only as the image or file is written, straight into
  // it, so the waveform's samples must not change until then (the raw wave
  // keeps the waveform alive).
  //
  // Any waveform record will do (the table's WaveformIR in practice): the
  // writer reads its name, globalAddress, alignment and signal, and knows
  // nothing else of the waveform layer.
  template <class Wave>
  std::shared_ptr<RawWave> addWaveform(std::shared_ptr<Wave> const& wave, SampleFormat format, bool nobits,
                                       std::uint32_t gap) {
    auto const& signal = wave->signal;
    std::shared_ptr<RawWave> raw;
    if (signal.reserveOnly) {
      raw = signal.getRawData(format);
    } else {
      raw = std::make_shared<RawWaveSamples>(wave, signal.data, signal.marker, signal.markerBits, format);
    }
    addWaveformImage(wave->name, wave->globalAddress, wave->alignment, nobits && signal.reserveOnly, raw, gap);
    return raw;
  }
  // The same for raw samples at hand; `reserved` gives them memory but no file
  // space.
  void addWaveformImage(std::string const& name, std::uint32_t globalAddress, std::uint32_t alignment, bool reserved,
                        std::shared_ptr<RawWave> raw, std::uint32_t gap);

  // The finished image; empty when it cannot be laid out in 32-bit offsets.
  // From kParallelWordBytes of words still to be made on, they are made on
  // up to four threads (the caller's among them), all ended on return.
  std::vector<std::uint8_t> image() const;
  static constexpr std::uint64_t kParallelWordBytes = std::uint64_t{4} << 20;
  // The same bytes, written piece by piece without building the image first;
  // false (and nothing written) when it cannot be laid out.
  bool writeFile(std::ostream& out) const;
  bool writeFile(std::filesystem::path const& path) const;

 private:
  struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> address;
    std::uint32_t alignment = 1;
    std::uint64_t size = 0;  // of the contents, or the reserve of NOBITS
    std::vector<std::uint8_t> contents;
    // A waveform's samples come from its raw wave, in place of contents.
    std::shared_ptr<RawWave> samples;
  };
  struct Segment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::uint32_t alignment = 1;
    std::uint64_t memorySize = 0;  // at least this much, more when its sections need it
    std::vector<std::size_t> sections;
  };

  // A run of the file's bytes: `size` bytes at `offset`, from `data` or
  // made by a raw wave.
  struct Piece {
    std::uint64_t offset = 0;
    std::uint8_t const* data = nullptr;
    std::uint64_t size = 0;
    RawWave* wave = nullptr;
  };
  // Where everything goes: the headers and the section table, built, and the
  // pieces of the file in the order of their offsets.
  struct Layout {
    std::uint64_t total = 0;
    std::vector<std::uint8_t> names;
    std::vector<std::uint8_t> headers;
    std::vector<std::uint8_t> sectionTable;
    std::vector<Piece> pieces;
  };

  std::size_t addSection(Section section);
  // Empty when the image cannot be laid out in 32-bit offsets.
  std::optional<Layout> layout() const;
  // Hands the file's bytes in order to `put(data, size)`, zeros (data null)
  // between pieces, and a raw wave's words that are not held in memory to
  // `make(wave, size)`, which has them made where they are wanted.
  template <class Put, class Make>
  static void emit(Layout const& layout, Put&& put, Make&& make);
  // Grows the empty `out` to the image, on `threads` threads at most: the
  // words of the raw waves that hold none are made while it grows.
  static void makeImageInParallel(Layout const& layout, std::vector<std::uint8_t>& out, unsigned threads);

  std::uint16_t type_;
  std::uint64_t memoryOffset_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
};

}  // namespace tolva
