#include "wavl/elf/elf_writer.h"

#include <elf.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>

#include "base/utils/huge_pages.h"

namespace tolva {

namespace {

constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// The smallest offset at or after `offset` that is congruent to `address`
// modulo `alignment`, so that a segment can be mapped page by page.
std::uint64_t congruentOffset(std::uint64_t offset, std::uint64_t address, std::uint64_t alignment) {
  if (alignment <= 1) return offset;
  std::uint64_t const want = address % alignment;
  std::uint64_t const have = offset % alignment;
  return offset + (want + alignment - have) % alignment;
}

template <class T>
void put(std::vector<std::uint8_t>& out, std::uint64_t offset, T const& value) {
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

}  // namespace

ElfWriter::ElfWriter(std::uint16_t type) : type_(type) {
  Section null;
  sections_.push_back(null);
  Section names;
  names.name = ".shstrtab";
  names.type = SHT_STRTAB;
  sections_.push_back(names);
}

void ElfWriter::prepareHeader(std::uint16_t type) { type_ = type; }

std::size_t ElfWriter::addSection(Section section) {
  sections_.push_back(std::move(section));
  return sections_.size() - 1;
}

void ElfWriter::addCode(std::vector<std::uint32_t> const& words) {
  Section text;
  text.name = ".text";
  text.type = SHT_PROGBITS;
  text.flags = SHF_ALLOC | SHF_EXECINSTR;
  text.alignment = 64;
  text.contents.resize(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t const w = words[i];
    for (int b = 0; b < 4; ++b) text.contents[i * 4 + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  text.size = text.contents.size();
  Segment segment;
  segment.type = PT_LOAD;
  segment.flags = PF_R | PF_X;
  segment.address = static_cast<std::uint32_t>(memoryOffset_);
  segment.alignment = 64;
  segment.sections.push_back(addSection(std::move(text)));
  segments_.push_back(std::move(segment));
}

void ElfWriter::addData(void const* data, std::uint64_t size, std::string const& name) {
  Section section;
  section.name = name;
  section.type = SHT_PROGBITS;
  section.alignment = 4;
  auto const* bytes = static_cast<std::uint8_t const*>(data);
  if (size != 0) section.contents.assign(bytes, bytes + size);
  section.size = size;
  addSection(std::move(section));
}

void ElfWriter::addWaveformImage(std::string const& name, std::uint32_t globalAddress, std::uint32_t waveAlignment,
                                 bool reserved, std::shared_ptr<RawWave> raw, std::uint32_t gap) {
  std::uint64_t const n = raw->size();
  std::uint32_t const alignment = std::max<std::uint32_t>(waveAlignment, 1);

  Segment segment;
  segment.type = PT_LOAD;
  segment.flags = PF_R;
  segment.address = globalAddress - gap;
  segment.alignment = alignment;

  if (reserved) {
    segment.memorySize = n;
  } else if (gap != 0) {
    Section fill;
    fill.name = ".dd_" + name;
    fill.type = SHT_PROGBITS;
    fill.flags = SHF_ALLOC;
    fill.alignment = alignment;
    fill.contents.assign(gap, 0);
    fill.size = gap;
    segment.sections.push_back(addSection(std::move(fill)));
  }

  Section samples;
  samples.name = ".wf_" + name;
  samples.flags = SHF_ALLOC;
  samples.alignment = alignment;
  samples.size = n;
  if (reserved) {
    samples.type = SHT_NOBITS;
    samples.address = globalAddress;
  } else {
    samples.type = SHT_PROGBITS;
    samples.samples = std::move(raw);
  }
  segment.sections.push_back(addSection(std::move(samples)));
  segments_.push_back(std::move(segment));
}

std::optional<ElfWriter::Layout> ElfWriter::layout() const {
  std::optional<Layout> result(std::in_place);
  Layout& laid = *result;
  // Section names.
  std::vector<std::uint8_t>& names = laid.names;
  names.assign(1, 0);
  std::vector<std::uint32_t> nameOffsets(sections_.size(), 0);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    nameOffsets[i] = static_cast<std::uint32_t>(names.size());
    names.insert(names.end(), sections_[i].name.begin(), sections_[i].name.end());
    names.push_back(0);
  }
  auto dataOf = [&](std::size_t i) { return i == 1 ? names.data() : sections_[i].contents.data(); };
  auto sizeOf = [&](std::size_t i) -> std::uint64_t { return i == 1 ? names.size() : sections_[i].size; };

  std::vector<std::uint64_t> offsets(sections_.size(), 0);
  std::vector<std::uint64_t> addresses(sections_.size(), 0);
  std::vector<bool> placed(sections_.size(), false);
  std::vector<std::size_t> order;  // sections in the order of their offsets
  order.reserve(sections_.size());
  struct SegmentLayout {
    std::uint64_t offset = 0, fileSize = 0, memorySize = 0, alignment = 1;
  };
  std::vector<SegmentLayout> segmentLayouts(segments_.size());

  std::uint64_t offset = sizeof(Elf32_Ehdr) + segments_.size() * sizeof(Elf32_Phdr);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    Segment const& segment = segments_[s];
    SegmentLayout& layout = segmentLayouts[s];
    layout.alignment = segment.alignment;
    for (auto const i : segment.sections) layout.alignment = std::max<std::uint64_t>(layout.alignment, sections_[i].alignment);
    offset = congruentOffset(offset, segment.address, layout.alignment);
    layout.offset = offset;
    std::uint64_t fileEnd = offset;
    std::uint64_t memoryEnd = segment.address;
    for (auto const i : segment.sections) {
      Section const& section = sections_[i];
      offset = alignUp(offset, section.alignment);
      offsets[i] = offset;
      addresses[i] = section.address.value_or(segment.address + (offset - layout.offset));
      placed[i] = true;
      order.push_back(i);
      if (section.type != SHT_NOBITS) {
        offset += section.size;
        fileEnd = offset;
      }
      if ((section.flags & SHF_ALLOC) != 0) memoryEnd = std::max(memoryEnd, addresses[i] + section.size);
    }
    layout.fileSize = fileEnd - layout.offset;
    layout.memorySize = std::max<std::uint64_t>(segment.memorySize, memoryEnd - segment.address);
  }
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (placed[i]) continue;
    offset = alignUp(offset, sections_[i].alignment);
    offsets[i] = offset;
    addresses[i] = sections_[i].address.value_or(0);
    order.push_back(i);
    if (sections_[i].type != SHT_NOBITS) offset += sizeOf(i);
  }
  std::uint64_t const headerTable = alignUp(offset, 4);
  laid.total = headerTable + sections_.size() * sizeof(Elf32_Shdr);

  // Everything must fit the 32-bit fields; anything else would be a silently
  // truncated image.
  if (laid.total > kLimit || sections_.size() >= SHN_LORESERVE || segments_.size() > 0xffff) return {};
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (sizeOf(i) > kLimit || addresses[i] > kLimit) return {};
  }
  for (auto const& layout : segmentLayouts) {
    if (layout.memorySize > kLimit) return {};
  }

  std::vector<std::uint8_t>& headers = laid.headers;
  headers.assign(sizeof(Elf32_Ehdr) + segments_.size() * sizeof(Elf32_Phdr), 0);
  Elf32_Ehdr header{};
  header.e_ident[EI_MAG0] = ELFMAG0;
  header.e_ident[EI_MAG1] = ELFMAG1;
  header.e_ident[EI_MAG2] = ELFMAG2;
  header.e_ident[EI_MAG3] = ELFMAG3;
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = 0;
  header.e_type = type_;
  header.e_machine = 0;
  header.e_version = EV_CURRENT;
  header.e_entry = static_cast<Elf32_Addr>(memoryOffset_);
  header.e_phoff = segments_.empty() ? 0 : sizeof(Elf32_Ehdr);
  header.e_shoff = static_cast<Elf32_Off>(headerTable);
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = static_cast<Elf32_Half>(segments_.size());
  header.e_shentsize = sizeof(Elf32_Shdr);
  header.e_shnum = static_cast<Elf32_Half>(sections_.size());
  header.e_shstrndx = 1;
  put(headers, 0, header);

  for (std::size_t s = 0; s < segments_.size(); ++s) {
    Elf32_Phdr ph{};
    ph.p_type = segments_[s].type;
    ph.p_offset = static_cast<Elf32_Off>(segmentLayouts[s].offset);
    ph.p_vaddr = segments_[s].address;
    ph.p_paddr = segments_[s].address;
    ph.p_filesz = static_cast<Elf32_Word>(segmentLayouts[s].fileSize);
    ph.p_memsz = static_cast<Elf32_Word>(segmentLayouts[s].memorySize);
    ph.p_flags = segments_[s].flags;
    ph.p_align = static_cast<Elf32_Word>(segmentLayouts[s].alignment);
    put(headers, sizeof(Elf32_Ehdr) + s * sizeof(Elf32_Phdr), ph);
  }

  std::vector<std::uint8_t>& table = laid.sectionTable;
  table.assign(sections_.size() * sizeof(Elf32_Shdr), 0);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    Elf32_Shdr sh{};
    sh.sh_name = nameOffsets[i];
    sh.sh_type = sections_[i].type;
    sh.sh_flags = sections_[i].flags;
    sh.sh_addr = static_cast<Elf32_Addr>(addresses[i]);
    sh.sh_offset = static_cast<Elf32_Off>(offsets[i]);
    sh.sh_size = static_cast<Elf32_Word>(sizeOf(i));
    sh.sh_addralign = sections_[i].alignment;
    put(table, i * sizeof(Elf32_Shdr), sh);
  }

  laid.pieces.push_back({0, headers.data(), headers.size()});
  for (auto const i : order) {
    if (sections_[i].type == SHT_NOBITS || sizeOf(i) == 0) continue;
    if (sections_[i].samples) {
      laid.pieces.push_back({offsets[i], nullptr, sizeOf(i), sections_[i].samples.get()});
    } else {
      laid.pieces.push_back({offsets[i], dataOf(i), sizeOf(i)});
    }
  }
  laid.pieces.push_back({headerTable, table.data(), table.size()});
  return result;
}

template <class Put, class Make>
void ElfWriter::emit(Layout const& layout, Put&& put, Make&& make) {
  std::uint64_t at = 0;
  for (auto const& piece : layout.pieces) {
    if (piece.offset > at) put(nullptr, piece.offset - at);
    std::uint8_t const* const data = piece.wave != nullptr ? piece.wave->held() : piece.data;
    if (piece.wave == nullptr || data != nullptr) {
      put(data, piece.size);
    } else {
      make(*piece.wave, piece.size);
    }
    at = piece.offset + piece.size;
  }
  if (layout.total > at) put(nullptr, layout.total - at);
}

// First every thread maps pages of the image, 2 MiB at a time taken in turn:
// the kernel clears fresh pages on all of them at once rather than on one.
// Then the caller's thread grows the image to its final size (zeros) a step
// at a time, while up to three more make the words of the raw waves that hold
// none, in steps of 1 MiB taken in turn, each as soon as the image has grown
// over it: the image is cleared while words are made rather than before, and
// the words are written while the zeros under them are still in the cache.
// The caller then copies the pieces held in memory and makes words too. A
// failure stops the others at their next step and reaches the caller once
// every thread has ended.
void ElfWriter::makeImageInParallel(Layout const& layout, std::vector<std::uint8_t>& out, unsigned threads) {
  struct Step {
    RawWave* wave;
    std::uint64_t from, count, at;
  };
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  std::vector<Step> steps;
  for (auto const& piece : layout.pieces) {
    if (piece.wave == nullptr || piece.wave->held() != nullptr) continue;
    for (std::uint64_t from = 0; from < piece.size; from += kStep) {
      steps.push_back({piece.wave, from, std::min(kStep, piece.size - from), piece.offset + from});
    }
  }
  // Growing within the capacity moves nothing: `image` stays valid, and no
  // step can throw before the helpers are joined.
  out.reserve(layout.total);
  std::uint8_t* const image = out.data();
  std::atomic<std::uint64_t> grown{out.size()};
  std::atomic<std::size_t> next{0};
  std::mutex failed;
  std::exception_ptr failure;
  constexpr std::uint64_t kMapStep = std::uint64_t{2} << 20;
  std::uint8_t* const unmapped = image + out.size();
  std::uint64_t const toMap = layout.total - out.size();
  std::atomic<std::uint64_t> nextMap{0};
  auto const map = [&]() noexcept {
    for (std::uint64_t from; (from = nextMap.fetch_add(kMapStep)) < toMap;) {
      detail::populateForWrite(unmapped + from, std::min(kMapStep, toMap - from));
    }
  };
  auto const work = [&]() noexcept {
    map();
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < steps.size();) {
        std::uint64_t const end = steps[i].at + steps[i].count;
        for (std::uint64_t size; (size = grown.load(std::memory_order_acquire)) < end;) {
          grown.wait(size, std::memory_order_acquire);
        }
        steps[i].wave->copyTo(steps[i].from, steps[i].count, image + steps[i].at);
      }
    } catch (...) {
      std::lock_guard lock(failed);
      if (!failure) failure = std::current_exception();
      next = steps.size();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(work);
  } catch (std::system_error const&) {
    // No further thread to be had: the threads there are do the work.
  }
  map();
  while (out.size() < layout.total) {
    out.resize(std::min(layout.total, out.size() + kStep));
    grown.store(out.size(), std::memory_order_release);
    grown.notify_all();
  }
  for (auto const& piece : layout.pieces) {
    std::uint8_t const* const data = piece.wave != nullptr ? piece.wave->held() : piece.data;
    if (data != nullptr && piece.size != 0) std::memcpy(image + piece.offset, data, piece.size);
  }
  work();
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::uint8_t> ElfWriter::image() const {
  auto const laid = layout();
  if (!laid) return {};
  std::vector<std::uint8_t> out;
  out.reserve(laid->total);
  std::uint64_t toMake = 0;
  for (auto const& piece : laid->pieces) {
    if (piece.wave != nullptr && piece.wave->held() == nullptr) toMake += piece.size;
  }
  unsigned const threads = toMake >= kParallelWordBytes ? std::min(4u, std::thread::hardware_concurrency()) : 1;
  // An image of many megabytes: on huge pages (a page fault per 2 MiB instead
  // of per 4 KiB). Made on one thread, it is mapped in one call before it is
  // written rather than a page fault at a time; made on several, every
  // thread maps a share of it before the words are made.
  if (out.capacity() >= 2 * detail::kHugePageAdviceBytes) {
    detail::adviseHugePages(out.data(), out.capacity());
    if (threads <= 1) detail::populateForWrite(out.data(), out.capacity());
  }
  if (threads > 1) {
    makeImageInParallel(*laid, out, threads);
    return out;
  }
  emit(
      *laid,
      [&](std::uint8_t const* data, std::uint64_t size) {
        if (data == nullptr) {
          out.resize(out.size() + size, 0);
        } else {
          out.insert(out.end(), data, data + size);
        }
      },
      [&](RawWave& wave, std::uint64_t size) {
        // The words are made in place, a block at a time, while the block the
        // image grows by is still in the cache.
        constexpr std::uint64_t kBlock = 16384;
        for (std::uint64_t done = 0; done < size;) {
          std::uint64_t const n = std::min(kBlock, size - done);
          std::size_t const start = out.size();
          out.resize(start + n);
          wave.copyTo(done, n, out.data() + start);
          done += n;
        }
      });
  return out;
}

bool ElfWriter::writeFile(std::ostream& out) const {
  if (!out) return false;
  auto const laid = layout();
  if (!laid) return false;
  static constexpr std::uint8_t kZeros[4096] = {};
  auto const put = [&](std::uint8_t const* data, std::uint64_t size) {
    while (size != 0) {
      std::uint64_t const n = data == nullptr ? std::min<std::uint64_t>(size, sizeof kZeros) : size;
      out.write(reinterpret_cast<char const*>(data == nullptr ? kZeros : data), static_cast<std::streamsize>(n));
      if (data != nullptr) data += n;
      size -= n;
    }
  };
  emit(*laid, put, [&](RawWave& wave, std::uint64_t size) {
    std::uint8_t block[16384];
    for (std::uint64_t done = 0; done < size;) {
      std::uint64_t const n = std::min<std::uint64_t>(sizeof block, size - done);
      wave.copyTo(done, n, block);
      put(block, n);
      done += n;
    }
  });
  out.flush();
  return static_cast<bool>(out);
}

bool ElfWriter::writeFile(std::filesystem::path const& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  return writeFile(out);
}

}  // namespace tolva
