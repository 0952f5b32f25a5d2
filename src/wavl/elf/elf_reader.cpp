/*
 * Loads an ELF image from a file or a byte vector, checks it, and hands out its sections by name
 * or as code words, waveform words and line records. Both constructors check the four magic bytes
 * and then call readHeader, which fills the section list and notes where the code and waveform
 * sections are. The getters only look things up there and copy values out. Section bytes are views
 * into the image buffer, so they live no longer than the reader's buffer. Refusals are thrown as
 * ElfException.
 */
#include "wavl/elf/elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <boost/throw_exception.hpp>

#include "wavl/elf/elf_exception.h"

namespace tolva {

namespace {

[[noreturn]] void fail(std::string const& message) { BOOST_THROW_EXCEPTION(ElfException(message)); }

// Copies the value out, since an offset taken from the image need not be aligned for T. The caller
// must have checked the range.
template <class T>
T read(std::span<std::uint8_t const> image, std::uint64_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

// Subtracts only once offset is known to be within limit, so nothing wraps. With limit 100, offset
// 90 and size 20, 20 <= 10 is false and the range is refused.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// The file as a descriptor, when it is a regular file: a FIFO or a device is
// no image, and opening one must not wait for a writer. -1 otherwise.
int openRegularFile(std::filesystem::path const& path, struct stat& status) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // Checks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the descriptor on every way out, including a throw from a constructor; -1 is left alone.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `size` bytes from the start of the file; false when fewer arrive.
bool readAll(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto const got = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    // An interrupted read is retried. This must precede the next test, which treats errors and the
    // end of the file alike as failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool ElfReader::isElfFile(std::filesystem::path const& path) {
  struct stat status {};
  FileCloser const file{openRegularFile(path, status)};
  std::uint8_t magic[SELFMAG] = {};
  return file.fd >= 0 && readAll(file.fd, magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

ElfReader::ElfReader(std::filesystem::path const& path) {
  // One opening and one read of the whole file into a buffer of its size:
  // images of parsed waveform files run to megabytes. What isElfFile refuses
  // is refused here alike. The descriptor is read as it is, without a stream
  // and its seeks: an upload reads its image once per core.
  struct stat status {};
  FileCloser const file{openRegularFile(path, status)};
  // status is filled only when the opening succeeded; size 0 leads to the same refusal as a file
  // shorter than the magic.
  auto const size = file.fd >= 0 ? static_cast<std::size_t>(status.st_size) : 0;
  if (size < SELFMAG) fail("'" + path.string() + "' is not a valid ELF file");
  fileBytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  image_ = std::span<std::uint8_t const>(fileBytes_.get(), size);
  // A file cut short while it is read is refused like one that was short.
  if (!readAll(file.fd, fileBytes_.get(), size) || std::memcmp(image_.data(), ELFMAG, SELFMAG) != 0) {
    fail("'" + path.string() + "' is not a valid ELF file");
  }
  readHeader();
}

// image_ views givenImage_, not the parameter, which has been moved from. This relies on
// givenImage_ being declared before image_.
ElfReader::ElfReader(std::vector<std::uint8_t> image) : givenImage_(std::move(image)), image_(givenImage_) {
  if (image_.size() < SELFMAG || std::memcmp(image_.data(), ELFMAG, SELFMAG) != 0) {
    fail("image is not a valid ELF file");
  }
  readHeader();
}

void ElfReader::readHeader() {
  std::uint64_t const fileSize = image_.size();
  // The size test comes first, so the identification bytes and the whole header can be read.
  if (fileSize < sizeof(Elf32_Ehdr) || image_[EI_CLASS] != ELFCLASS32 || image_[EI_DATA] != ELFDATA2LSB) {
    fail("Unsupported binary file format\n");
  }
  auto const header = read<Elf32_Ehdr>(image_, 0);
  // An image without sections is accepted: getSection then throws, while getCode and getWaveform
  // return address 0 and no words.
  if (header.e_shnum == 0) return;
  if (header.e_shentsize < sizeof(Elf32_Shdr) ||
      !inside(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize, fileSize)) {
    fail("section header table lies outside the file");
  }
  if (header.e_shstrndx >= header.e_shnum) fail("section name table is missing");

  // Steps by the entry size the header gives, which may exceed the structure read.
  auto const sectionHeader = [&](std::size_t i) {
    return read<Elf32_Shdr>(image_, header.e_shoff + std::uint64_t{i} * header.e_shentsize);
  };
  auto const names = sectionHeader(header.e_shstrndx);
  if (names.sh_type == SHT_NOBITS || !inside(names.sh_offset, names.sh_size, fileSize)) {
    fail("section name table lies outside the file");
  }

  sections_.reserve(header.e_shnum);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    auto const sh = sectionHeader(i);
    ElfSection section;
    // Section 0 may have name offset 0 even when the name table is empty; its name then stays
    // empty.
    if (sh.sh_name >= names.sh_size && !(i == 0 && sh.sh_name == 0)) {
      fail("name of section " + std::to_string(i) + " lies outside the name table");
    }
    if (sh.sh_name < names.sh_size) {
      auto const* start = reinterpret_cast<char const*>(image_.data() + names.sh_offset + sh.sh_name);
      // The search stops at the end of the name table, so an unterminated name cannot run on into
      // other bytes.
      auto const* end = static_cast<char const*>(std::memchr(start, 0, names.sh_size - sh.sh_name));
      if (end == nullptr) fail("name of section " + std::to_string(i) + " is not terminated");
      section.name.assign(start, end);
    }
    section.type = sh.sh_type;
    section.flags = sh.sh_flags;
    section.address = sh.sh_addr;
    // These types have no bytes in the file, so their span stays empty and size() gives 0 whatever
    // the header's size field says.
    if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL) {
      if (!inside(sh.sh_offset, sh.sh_size, fileSize)) {
        fail("section '" + section.name + "' lies outside the file");
      }
      section.bytes = std::span<std::uint8_t const>(image_.data() + sh.sh_offset, sh.sh_size);
    }
    sections_.push_back(std::move(section));
  }
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    auto const& name = sections_[i].name;
    // If several sections are named .text, the last one is kept.
    if (name == ".text") codeSection_ = static_cast<std::ptrdiff_t>(i);
    if (name.size() >= 3 && name.compare(0, 3, ".wf") == 0) waveSections_.push_back(i);
  }
}

ElfSection const& ElfReader::getSection(std::string const& name) const {
  for (auto const& section : sections_) {
    if (section.name == name) return section;
  }
  fail("section '" + name + "' not found");
}

std::pair<std::uint32_t, std::vector<std::uint32_t>> ElfReader::getCode() const {
  if (codeSection_ < 0) return {0, {}};
  auto const& section = sections_[static_cast<std::size_t>(codeSection_)];
  // Bytes beyond the last whole word are dropped: 10 bytes give 2 words.
  std::vector<std::uint32_t> words(section.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), section.data(), words.size() * 4);
  return {section.address, std::move(words)};
}

std::pair<std::uint32_t, std::vector<std::uint16_t>> ElfReader::getWaveform() const {
  if (waveCursor_ < 0 || static_cast<std::size_t>(waveCursor_) >= waveSections_.size()) return {0, {}};
  auto const& section = sections_[waveSections_[static_cast<std::size_t>(waveCursor_)]];
  std::vector<std::uint16_t> words(section.size() / 2);
  if (!words.empty()) std::memcpy(words.data(), section.data(), words.size() * 2);
  return {section.address, std::move(words)};
}

std::vector<ElfReader::LineMapEntry> ElfReader::getLineMap() const {
  auto const& section = getSection(".linenr");
  std::vector<LineMapEntry> entries;
  // Records are 16 bytes, of which the first word is skipped. A partial record at the end is
  // ignored: 40 bytes give two entries.
  for (std::size_t record = 0; record + 16 <= section.size(); record += 16) {
    std::int32_t words[4];
    std::memcpy(words, section.data() + record, 16);
    entries.emplace_back(words[1], words[2], words[3]);
  }
  return entries;
}

}  // namespace tolva
