#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tolva {

// One section of a loaded image; its bytes lie inside the image.
struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::span<std::uint8_t const> bytes;

  std::uint8_t const* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

// Reads 32-bit little-endian ELF images and finds their sections by name.
// Every offset and size is checked against the image before it is used, so a
// truncated or corrupt file is refused with an ElfException.
class ElfReader {
 public:
  using LineMapEntry = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

  static bool isElfFile(std::filesystem::path const& path);

  explicit ElfReader(std::filesystem::path const& path);
  explicit ElfReader(std::vector<std::uint8_t> image);
  // The sections point into the image buffer. A move hands the buffer on as
  // it is, so they stay valid; a copy would point into the original.
  ElfReader(ElfReader&&) noexcept = default;
  ElfReader& operator=(ElfReader&&) noexcept = default;
  ElfReader(ElfReader const&) = delete;
  ElfReader& operator=(ElfReader const&) = delete;

  // The first section of that name.
  ElfSection const& getSection(std::string const& name) const;

  // The section's bytes as consecutive values; a trailing partial value is dropped.
  template <class T>
  std::vector<T> getData(std::string const& name) const {
    auto const& section = getSection(name);
    std::vector<T> values(section.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), section.data(), values.size() * sizeof(T));
    return values;
  }

  std::pair<std::uint32_t, std::vector<std::uint32_t>> getCode() const;
  std::pair<std::uint32_t, std::vector<std::uint16_t>> getWaveform() const;
  std::vector<LineMapEntry> getLineMap() const;

  std::vector<ElfSection> const& sections() const { return sections_; }
  // The whole image as read.
  std::span<std::uint8_t const> image() const { return image_; }

 private:
  void readHeader();

  // A file is read into storage that is not cleared first (every byte is
  // read); an image handed in is kept as it came. image_ views either.
  std::unique_ptr<std::uint8_t[]> fileBytes_;
  std::vector<std::uint8_t> givenImage_;
  std::span<std::uint8_t const> image_;
  std::vector<ElfSection> sections_;
  std::ptrdiff_t codeSection_ = -1;
  std::vector<std::size_t> waveSections_;
  std::int32_t waveCursor_ = 0;
};

}  // namespace tolva
