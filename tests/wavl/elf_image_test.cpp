/*
 * Builds ELF images with ElfWriter and checks them from two sides: readelf judges the layout
 * independently, and ElfReader has to give back what was put in. Other tests compare the
 * conversion of samples to 16-bit words with a plain reference calculation, and words made in
 * ranges with words held in memory. Recorded hashes pin whole images down to the byte. The last
 * test feeds ElfReader cut, foreign and damaged images, each of which must end in an ElfException
 * rather than in a read outside the buffer.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

#include "wavl/common/device_constants.h"
#include "wavl/common/sample_words.h"
#include "wavl/elf/elf_exception.h"
#include "wavl/elf/elf_reader.h"
#include "wavl/elf/elf_writer.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class ElfImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name give each running test a folder of its own, so that images
    // of parallel runs do not overwrite each other.
    dir = fs::temp_directory_path() /
          ("tolva_elf_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Address and alignment are set by hand, since no allocator runs here. The writer takes both as
  // they are, so a test has to choose addresses at which its waveforms do not overlap.
  std::shared_ptr<WaveformIR> wave(std::string const& name, std::uint32_t address, Signal signal,
                                   std::uint32_t alignment = 64) {
    auto w = std::make_shared<WaveformIR>(name, Waveform::File::gen, constants);
    w->globalAddress = address;
    w->alignment = alignment;
    w->signal = std::move(signal);
    return w;
  }

  // readelf's full listing of an image, with its warnings (stderr) included.
  std::string readelf(std::vector<std::uint8_t> const& image) {
    auto const path = dir / "image.elf";
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before readelf opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(image.data()),
                                                 static_cast<std::streamsize>(image.size()));
    // The option -W keeps each section and segment on one line, which lineOf relies on.
    std::string const command = "readelf -a -W '" + path.string() + "' 2>&1";
    // The deleter pclose closes the pipe and waits for readelf to end, on every way out of the
    // function.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
  }

  // The line of readelf's section list that names `section`.
  static std::string lineOf(std::string const& listing, std::string const& needle) {
    // Gives the first line that contains the needle. Without a match the result is empty, so a
    // search in it fails and the expectation reports it.
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return {};
  }

  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeBrenik);
  fs::path dir;
};

TEST_F(ElfImageTest, ProgramImagePassesReadelfAndReadsBack) {
  ElfWriter writer(ET_EXEC);
  // The offset serves twice: as the address of the code and as the entry point of the image, both
  // checked below.
  writer.setMemoryOffset(0x400);
  std::vector<std::uint32_t> const code{0x431fffff, 0xf3100002, 0};
  writer.addCode(code);
  auto const samples = wave("played", 0x10000, Signal(std::vector<double>{0.5, -0.5, 1.0, 0.0}, 2));
  // A reserve has a length but no samples. 96 samples on two channels at 2 bytes each take 384
  // bytes, which is the 0x180 in the segment's memory size below.
  auto const reserved = wave("reserved", 0x20000, Signal(Signal::ReserveOnly{}, 96, {0, 0}));
  writer.addWaveform(samples, SampleFormat{1}, true, 0);
  auto const raw = writer.addWaveform(reserved, SampleFormat{1}, true, 0);
  // The raw wave reports the full size of the reserve, although none of these bytes reach the
  // file.
  EXPECT_EQ(raw->size(), 2u * 96 * 2);
  std::string const text = "{\"a\":1}";
  writer.addData(text.data(), text.size(), ".waveforms");
  // A line record is four words. The 0 in front is not part of the entry read back, 7, 8 and 9
  // are, and 99 begins a second record that is cut short and must be dropped.
  std::int32_t const lines[5] = {0, 7, 8, 9, 99};
  writer.addData(lines, sizeof lines, ".linenr");
  auto const image = writer.image();
  ASSERT_FALSE(image.empty());

  auto const listing = readelf(image);
  EXPECT_EQ(listing.find("Warning"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Error"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ELF32"), std::string::npos);
  EXPECT_NE(listing.find("EXEC (Executable file)"), std::string::npos);
  EXPECT_NE(lineOf(listing, "Machine:").find("None"), std::string::npos);
  EXPECT_NE(lineOf(listing, "Entry point address:").find("0x400"), std::string::npos);
  auto const textLine = lineOf(listing, "] .text");
  // A and X are the flags for a section that takes memory and is executable; the 64 is the
  // alignment.
  EXPECT_NE(textLine.find(" AX "), std::string::npos) << textLine;
  EXPECT_NE(textLine.find(" 64"), std::string::npos) << textLine;
  EXPECT_NE(lineOf(listing, "LOAD").find("R E"), std::string::npos) << listing;
  auto const reservedLine = lineOf(listing, ".wf_reserved");
  // NOBITS is the section type for memory without bytes in the file, which is why the reader finds
  // this section with size 0 further down.
  EXPECT_NE(reservedLine.find("NOBITS"), std::string::npos) << reservedLine;
  // The reserve's segment takes memory but no file space.
  EXPECT_NE(lineOf(listing, "0x00020000 0x00020000").find("0x00000 0x00180 R"), std::string::npos) << listing;

  ElfReader reader(image);
  auto const [address, words] = reader.getCode();
  EXPECT_EQ(address, 0x400u);
  EXPECT_EQ(words, code);
  auto const& played = reader.getSection(".wf_played");
  EXPECT_EQ(played.address, 0x10000u);
  // The expected bytes come from the same samples converted directly, so this checks that the
  // writer stores them unchanged, not that the conversion is right.
  auto const expected = Signal(std::vector<double>{0.5, -0.5, 1.0, 0.0}, 2).getRawData(SampleFormat{1});
  ASSERT_EQ(played.size(), expected->size());
  EXPECT_EQ(std::memcmp(played.data(), expected->ptr(), played.size()), 0);
  EXPECT_EQ(reader.getSection(".wf_reserved").size(), 0u);
  EXPECT_EQ(reader.getData<char>(".waveforms"), std::vector<char>(text.begin(), text.end()));
  auto const map = reader.getLineMap();  // 20 bytes: one record, the tail is not a second one
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0], ElfReader::LineMapEntry(7, 8, 9));
}

// Sections point into the reader's own buffer: a reader can be moved (the
// buffer goes with it) but not copied (the copy would point into the original).
static_assert(!std::is_copy_constructible_v<ElfReader> && !std::is_copy_assignable_v<ElfReader>);
static_assert(std::is_nothrow_move_constructible_v<ElfReader> && std::is_nothrow_move_assignable_v<ElfReader>);

TEST_F(ElfImageTest, AMovedReaderStillReads) {
  ElfWriter writer(ET_EXEC);
  std::vector<std::uint32_t> const code{1, 2, 3};
  writer.addCode(code);
  writer.addData("abcd", 4, ".data");
  // The source lives on the heap so that it can be destroyed before the moved reader is used. A
  // section that still pointed into the source itself would then read freed memory.
  auto source = std::make_unique<ElfReader>(writer.image());
  ElfReader moved(std::move(*source));
  source.reset();
  EXPECT_EQ(moved.getCode().second, code);
  // The target of the assignment already holds an image of its own. Its buffer and its sections
  // have to be replaced together, or old sections would point into a buffer that is gone.
  ElfReader assigned(ElfWriter(ET_DYN).image());
  assigned = std::move(moved);
  EXPECT_EQ(assigned.getCode().second, code);
  EXPECT_EQ(assigned.getData<char>(".data"), (std::vector<char>{'a', 'b', 'c', 'd'}));
}

TEST_F(ElfImageTest, AbsoluteWaveformsFillTheirGapWithZeros) {
  ElfWriter writer(ET_EXEC);
  // Empty code still makes a .text section, of size 0.
  writer.addCode({});
  auto const w = wave("w", 0x1100, Signal(std::vector<double>(32, 0.25), 1));
  auto const reserved = wave("r", 0x2000, Signal(Signal::ReserveOnly{}, 32, {0}));
  // The last argument is the gap before the waveform: 0x80 bytes of zeros from 0x1080 up to
  // 0x1100, in a section .dd_w of their own. The 32 samples add 64 bytes, so the segment covers
  // 0x80 + 0x40 = 0xc0 bytes from 0x1080.
  writer.addWaveform(w, SampleFormat{0}, false, 0x80);
  writer.addWaveform(reserved, SampleFormat{0}, false, 0);
  auto const image = writer.image();

  auto const listing = readelf(image);
  EXPECT_EQ(listing.find("Warning"), std::string::npos) << listing;
  EXPECT_NE(lineOf(listing, "0x00001080 0x00001080").find("0x000c0 0x000c0 R"), std::string::npos) << listing;

  ElfReader reader(image);
  auto const& fill = reader.getSection(".dd_w");
  EXPECT_EQ(fill.address, 0x1080u);
  EXPECT_EQ(std::vector<std::uint8_t>(fill.bytes.begin(), fill.bytes.end()), std::vector<std::uint8_t>(0x80, 0));
  EXPECT_EQ(reader.getSection(".wf_w").address, 0x1100u);
  EXPECT_EQ(reader.getSection(".wf_w").size(), 64u);
  EXPECT_EQ(reader.getSection(".text").size(), 0u);
  // Without the mapped flag a reserve is written out as zeros.
  auto const& r = reader.getSection(".wf_r");
  EXPECT_EQ(r.type, static_cast<std::uint32_t>(SHT_PROGBITS));
  EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()), std::vector<std::uint8_t>(64, 0));
  // A gap of 0 makes no fill section at all.
  EXPECT_THROW(reader.getSection(".dd_r"), ElfException);
  // The address is that of the first waveform section, 0x1100, not that of the fill in front of
  // it.
  EXPECT_EQ(reader.getWaveform().first, 0x1100u);
}

TEST_F(ElfImageTest, SampleWordFormFollowsFormatAndMarkerBits) {
  std::vector<double> const values{0.5, -0.25};
  std::vector<std::uint8_t> const markers{3, 1};
  struct Case {
    std::int32_t format;
    std::uint8_t bits;
    std::uint16_t first, second;
  };
  using namespace util::wave;
  // In format 1 the two low marker bits choose the word: none for 16 bits of sample, 1 for 15 bits
  // and one marker, 2 or 3 for 14 bits and two markers. So 7 acts like 3, and 4 like 0. Formats 0
  // and 2 use the 14-bit word whatever the bits. For 0.5 with marker 3, the 16-bit word is 16384
  // and the 14-bit word 4096 * 4 + 3 = 16387.
  Case const cases[] = {
      {1, 0, double2awg16(0.5), double2awg16(-0.25)},
      {1, 1, double2awg1m(0.5, 3), double2awg1m(-0.25, 1)},
      {1, 2, double2awg(0.5, 3), double2awg(-0.25, 1)},
      {1, 7, double2awg(0.5, 3), double2awg(-0.25, 1)},
      {1, 4, double2awg16(0.5), double2awg16(-0.25)},
      {0, 0, double2awg(0.5, 3), double2awg(-0.25, 1)},
      {2, 1, double2awg(0.5, 3), double2awg(-0.25, 1)},
  };
  for (auto const& c : cases) {
    Signal const signal(values, markers, {c.bits});
    auto raw = signal.getRawData(SampleFormat{c.format});
    ASSERT_EQ(raw->size(), 4u);
    std::uint8_t const* p = raw->ptr();
    // Words are stored low byte first. Putting them together from bytes keeps the check
    // independent of the byte order of the machine.
    EXPECT_EQ(p[0] | p[1] << 8, c.first) << "format " << c.format << " bits " << int(c.bits);
    EXPECT_EQ(p[2] | p[3] << 8, c.second) << "format " << c.format << " bits " << int(c.bits);
  }
}

// Sample words round half away from zero, for every scale and on both sides
// of each half-way point, and limit what lies beyond full scale.
TEST_F(ElfImageTest, SampleWordsRoundHalfAwayFromZero) {
  using namespace util::wave;
  // The reference for the conversions: std::lround rounds halves away from zero. The limits are
  // symmetric, so -1.0 gives -full and not one step lower, and NaN, which no comparison would
  // catch, gives 0.
  auto const code = [](double x, double full) {
    if (std::isnan(x)) return 0L;
    return std::lround(x > 1.0 ? full : x < -1.0 ? -full : x * full);
  };
  // The last value scales to just under a half. Rounding it by adding 0.5 and cutting off the
  // fraction could give 1 where 0 is right.
  std::vector<double> samples{0.0, -0.0, 1.0, -1.0, 1.5, -7.0, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::denorm_min(), 0.49999999999999994 / 32767};
  for (double const full : {8191.0, 16383.0, 32767.0}) {
    // For each scale this takes every half-way point, its two neighbouring doubles and every exact
    // step. The range starts and ends half a step beyond full scale, so that the limits are
    // crossed on both sides. That makes 4 * (16384 + 32768 + 65536) = 458752 samples.
    for (double k = -full - 1; k <= full; ++k) {
      double const half = (k + 0.5) / full;
      samples.insert(samples.end(), {half, std::nextafter(half, 2.0), std::nextafter(half, -2.0), k / full});
    }
  }
  // A NaN with its sign bit set must give the word of 0 too. At the front it is part of the short
  // runs that start at 0.
  samples.insert(samples.begin(), -std::numeric_limits<double>::quiet_NaN());
  for (double const x : samples) {
    // The cast wraps negative codes to two's complement: -1.0 gives -32767, stored as 0x8001.
    // Markers go into the bits below the code, which is why the code is multiplied by 2 or 4
    // first.
    ASSERT_EQ(double2awg16(x), static_cast<std::uint16_t>(code(x, 32767.0))) << x;
    ASSERT_EQ(double2awg1m(x, 1), static_cast<std::uint16_t>(code(x, 16383.0) * 2 + 1)) << x;
    ASSERT_EQ(double2awg(x, 2), static_cast<std::uint16_t>(code(x, 8191.0) * 4 + 2)) << x;
  }

  // A run of samples converts to the words of its samples one by one, with
  // every marker byte (high bits ignored) or none, from any start and for any
  // length (runs go several samples a step, the rest one by one).
  std::vector<std::uint8_t> markers(samples.size());
  // The products wrap at 256, so the bytes also have bits set above the two that count as markers.
  for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<std::uint8_t>(i * 37);
  // One word more than there are samples, so that even the longest run has a word behind it to
  // watch.
  std::vector<std::uint16_t> words(samples.size() + 1, 0xABCD);
  auto const expectRun = [&](std::size_t start, std::size_t count, auto one, auto run, char const* form) {
    // Refilled before each run; otherwise words left by an earlier run could hide one that was not
    // written.
    std::fill(words.begin(), words.end(), 0xABCD);
    run(samples.data() + start, count, words.data());
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(words[i], one(samples[start + i], start + i)) << form << " " << samples[start + i] << " at " << i;
    }
    ASSERT_EQ(words[count], 0xABCD) << form << ": a word past the run was written";
  };
  auto const expectAllRuns = [&](std::size_t start, std::size_t count) {
    expectRun(start, count, [](double x, std::size_t) { return double2awg16(x); },
              [](double const* x, std::size_t n, std::uint16_t* w) { double2awg16(x, n, w); }, "16-bit");
    for (bool const withMarkers : {true, false}) {
      // A null marker pointer must give the same words as marker 0 for each sample.
      std::uint8_t const* m = withMarkers ? markers.data() + start : nullptr;
      auto const marker = [&](std::size_t i) { return withMarkers ? markers[i] : std::uint8_t{0}; };
      expectRun(start, count, [&](double x, std::size_t i) { return double2awg1m(x, marker(i)); },
                [&](double const* x, std::size_t n, std::uint16_t* w) { double2awg1m(x, m, n, w); }, "15-bit");
      expectRun(start, count, [&](double x, std::size_t i) { return double2awg(x, marker(i)); },
                [&](double const* x, std::size_t n, std::uint16_t* w) { double2awg(x, m, n, w); }, "14-bit");
    }
  };
  expectAllRuns(0, samples.size());
  // Nine starts and twenty lengths, 0 included, shift the run against any step of several samples
  // and leave remainders of different sizes.
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t count = 0; count < 20; ++count) expectAllRuns(start, count);
  }
}

// A waveform's words are made as the image or file is written, a block at a
// time: whatever range is asked for, they are the words that the raw waves
// holding all their words in memory give, for every word form, with a marker
// byte per sample, fewer or none; and an image of long waveforms is the image
// of the same waveforms held in memory.
TEST_F(ElfImageTest, WordsMadeWhileWritingAreTheWordsHeldInMemory) {
  // The factor 1.2 drives the sine beyond full scale on both sides, so limited samples occur in
  // long runs as well. 20011 samples make 40022 bytes, which is no multiple of a power-of-two
  // block.
  std::vector<double> data;
  for (int i = 0; i < 20011; ++i) data.push_back(std::sin(i * 0.01) * 1.2);
  data[7] = std::numeric_limits<double>::quiet_NaN();
  data[9000] = -std::numeric_limits<double>::infinity();
  data[9001] = 0.5 / 32767;
  std::vector<std::uint8_t> markers;
  for (std::size_t i = 0; i < data.size(); ++i) markers.push_back(static_cast<std::uint8_t>(i * 7));
  struct Case {
    std::int32_t format;
    std::uint8_t bits;
    std::size_t markerCount;
  };
  // Marker counts below the number of samples leave the rest without markers. 8193 and 4097 end
  // one sample past a power of two, so that the markers can run out just after the start of a
  // block.
  Case const cases[] = {{1, 0, data.size()}, {1, 1, data.size()}, {1, 1, 10000}, {1, 3, 8193}, {0, 0, data.size()},
                        {0, 2, 0},           {2, 1, 4097}};
  for (auto const& c : cases) {
    std::vector<std::uint8_t> const marker(markers.begin(), markers.begin() + static_cast<std::ptrdiff_t>(c.markerCount));
    // The reference holds all its words in memory. Format 1 needs the marker bits to choose its
    // word; the other two formats share the one form of RawWaveAlvek.
    std::unique_ptr<RawWave> held;
    if (c.format == 1) {
      held = std::make_unique<RawWaveBrenik16>(data, marker, std::vector<std::uint8_t>{c.bits, 0});
    } else {
      held = std::make_unique<RawWaveAlvek>(data, marker);
    }
    std::vector<std::uint8_t> const expected(held->ptr(), held->ptr() + held->size());
    RawWaveSamples made(nullptr, data, marker, {c.bits, 0}, SampleFormat{c.format});
    ASSERT_EQ(made.size(), expected.size());
    std::string const what = "format " + std::to_string(c.format) + " bits " + std::to_string(c.bits) + " markers " +
                             std::to_string(c.markerCount);
    // To a place aligned for words and to one that is not (whole words to an
    // aligned place are made where they go, anything else through a buffer).
    auto const expectRange = [&](std::uint64_t offset, std::uint64_t count) {
      for (std::size_t const shift : {0, 1}) {
        // Two bytes more than asked for leave a guard byte behind the range with either shift, and
        // one before it with shift 1.
        std::vector<std::uint8_t> out(count + 2, 0xEE);
        made.copyTo(offset, count, out.data() + shift);
        auto const first = out.begin() + static_cast<std::ptrdiff_t>(shift);
        ASSERT_TRUE(std::equal(first, first + static_cast<std::ptrdiff_t>(count),
                               expected.begin() + static_cast<std::ptrdiff_t>(offset)))
            << what << " from " << offset << " count " << count << " shift " << shift;
        ASSERT_EQ(out[count + shift], 0xEE) << what << ": a byte past the range was written";
        if (shift == 1) ASSERT_EQ(out[0], 0xEE) << what << ": a byte before the range was written";
      }
    };
    // held() gives null as long as no words are kept. copyTo must leave it so; ptr() below makes
    // the words and keeps them, and from then on both give the same address.
    EXPECT_EQ(made.held(), nullptr) << what;
    // Odd offsets start in the middle of a word and odd ends stop in one: offset 8191 with 2 bytes
    // takes the high byte of word 4095 and the low byte of word 4096. A count of 0 must write
    // nothing.
    for (auto const& [offset, count] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
             {0, expected.size()}, {1, expected.size() - 1}, {3, 16385}, {8191, 2}, {16383, 3}, {expected.size() - 3, 3}, {5, 0},
             {2, 4096}, {16384, expected.size() - 16384}}) {
      expectRange(offset, count);
    }
    EXPECT_EQ(made.held(), nullptr) << what << ": nothing is kept";
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), made.ptr())) << what;
    EXPECT_EQ(made.held(), made.ptr()) << what;
    // The same check once the words are kept, when a copy can be served from memory.
    expectRange(1, expected.size() - 2);
  }

  // Whole images: the long waveforms added by the writer, and the same
  // samples handed in as raw waves held in memory.
  std::vector<std::vector<std::uint8_t>> images;
  for (bool const inMemory : {false, true}) {
    ElfWriter writer(ET_EXEC);
    std::uint32_t address = 0x10000;
    for (std::uint8_t const bits : {0, 1, 2}) {
      // The step of 0x10001 puts the waveforms at 0x10000, 0x20001 and 0x30002. Each is 40022
      // bytes long, so they do not overlap, and the gap of 3 in front of each still fits.
      auto const w = wave("w" + std::to_string(bits), address, Signal(data, markers, {bits}), bits == 1 ? 1 : 64);
      if (inMemory) {
        writer.addWaveformImage(w->name, w->globalAddress, w->alignment, false,
                                std::make_shared<RawWaveBrenik16>(data, markers, std::vector<std::uint8_t>{bits}), 3);
      } else {
        writer.addWaveform(w, SampleFormat{1}, false, 3);
      }
      address += 0x10000 + 1;
    }
    writer.addCode({1, 2, 3});
    images.push_back(writer.image());
    // Writing after image() on the same writer shows that making an image does not use up what was
    // added.
    std::ostringstream file;
    ASSERT_TRUE(writer.writeFile(file));
    EXPECT_EQ(file.str(), std::string(images.back().begin(), images.back().end()));
  }
  EXPECT_EQ(images[0], images[1]);
}

// Images keep their bytes to the last one: the SHA-1 of each image below was
// recorded from a writer known to be right, and writing to a stream gives the
// same bytes as the image in memory.
TEST_F(ElfImageTest, ImagesKeepTheirBytes) {
  // The ramp runs from about -1.17 to 1.17, so it is cut off at both ends, and the values added
  // next are half-way points, a NaN and samples far beyond full scale.
  std::vector<double> ramp;
  for (int i = -300; i <= 300; ++i) ramp.push_back(i / 257.0);
  ramp.insert(ramp.end(), {0.5 / 32767, -0.5 / 32767, 1.5 / 8191, std::numeric_limits<double>::quiet_NaN(), 3.0, -3.0});
  std::vector<std::uint8_t> markers;
  // Repeats the four values that two marker bits can take.
  for (std::size_t i = 0; i < ramp.size(); ++i) markers.push_back(static_cast<std::uint8_t>(i % 4));

  struct Case {
    char const* name;
    std::function<void(ElfWriter&)> build;
    char const* sha1;
  };
  std::vector<Case> const cases{
      {"bare", [](ElfWriter&) {}, "0d45344796aff1098cec7c29cfd93244105b87f3"},
      {"code and data",
       [](ElfWriter& w) {
         w.setMemoryOffset(0x400);
         w.addCode({0x431fffff, 0xf3100002, 0, 0xdeadbeef});
         w.addData("{\"a\":1}", 7, ".waveforms");
         // An empty section has no data to read, so a null pointer is fine with size 0.
         w.addData(nullptr, 0, ".empty");
         // This array is gone when the function returns, before the image is made, so addData has
         // to copy the bytes.
         std::uint32_t const lines[3] = {1, 2, 3};
         w.addData(lines, sizeof lines, ".linenr");
       },
       "fddad3a5eff0f8fcbb21fcc3f4413b102e784f30"},
      {"mapped waveforms",
       [&](ElfWriter& w) {
         // The waveform is held by a temporary pointer alone. The writer must keep what it needs
         // of it until both image() and writeFile() are done.
         w.addWaveform(wave("a", 0x10000, Signal(ramp, markers, {0, 0})), SampleFormat{1}, true, 0);
         w.addWaveform(wave("b", 0x20000, Signal(ramp, markers, {1, 0})), SampleFormat{1}, true, 0);
         w.addWaveform(wave("c", 0x30040, Signal(ramp, markers, {2}), 16), SampleFormat{1}, true, 0);
         w.addWaveform(wave("r", 0x40000, Signal(Signal::ReserveOnly{}, 1000, {0, 0})), SampleFormat{1}, true, 0);
         w.addCode({1, 2, 3});
       },
       "14fd5fae336b1e2782e45320e252ac59dca23d73"},
      {"placed waveforms",
       [&](ElfWriter& w) {
         w.setMemoryOffset(0x100);
         w.addWaveform(wave("a", 0x1100, Signal(ramp, markers, {3}), 64), SampleFormat{0}, false, 0x80);
         // An odd address, which alignment 1 allows. The gap of 3 makes the fill start at 0x1ffe.
         w.addWaveform(wave("b", 0x2001, Signal(ramp, 1), 1), SampleFormat{0}, false, 3);
         w.addWaveform(wave("r", 0x3000, Signal(Signal::ReserveOnly{}, 77, {0})), SampleFormat{0}, false, 0);
         w.addWaveform(wave("big", 0x8000, Signal(ramp, markers, {0}), 256), SampleFormat{1}, false, 0x100);
         w.addCode(std::vector<std::uint32_t>(33, 0x12345678));
         w.addData("x", 1, ".filename");
       },
       "2f42fd97610c85a344de0faa87c4251bd0d74b3e"},
  };
  for (auto const& c : cases) {
    ElfWriter writer(ET_EXEC);
    c.build(writer);
    auto const image = writer.image();
    ASSERT_FALSE(image.empty()) << c.name;
    std::ostringstream out;
    ASSERT_TRUE(writer.writeFile(out)) << c.name;
    EXPECT_EQ(out.str(), std::string(image.begin(), image.end())) << c.name;
    auto const hash = util::wave::hash2str(util::wave::sha1(reinterpret_cast<char const*>(image.data()), image.size()));
    // A hash shows that a byte changed but not where. The readelf check after it tells at least
    // whether the image is still well formed.
    EXPECT_EQ(hash, c.sha1) << c.name;
    EXPECT_EQ(readelf(image).find("Warning"), std::string::npos) << c.name;
  }
}

TEST_F(ElfImageTest, BareImageAndSectionLookupRules) {
  ElfWriter empty(ET_DYN);
  auto const bare = empty.image();
  EXPECT_EQ(readelf(bare).find("Warning"), std::string::npos);
  ElfReader bareReader(bare);
  // A bare image has no .text. Asking for the section by name throws, while getCode and
  // getWaveform treat missing parts as empty.
  EXPECT_THROW(bareReader.getSection(".text"), ElfException);
  EXPECT_EQ(bareReader.getCode().second.size(), 0u);
  EXPECT_EQ(bareReader.getWaveform().first, 0u);

  ElfWriter writer(ET_DYN);
  std::uint32_t const one = 1, two = 2;
  writer.addData(&one, 4, ".text");
  writer.addData(&two, 4, ".text");
  // Sizes are rounded down to whole elements: 12 bytes make one double, with 4 bytes dropped, but
  // six 16-bit words.
  writer.addData("abcdefghijkl", 12, ".wf");
  writer.addData("x", 1, ".w");
  ElfReader reader(writer.image());
  EXPECT_EQ(reader.getCode().second, std::vector<std::uint32_t>{2});       // the last ".text"
  EXPECT_EQ(reader.getData<std::uint32_t>(".text"), std::vector<std::uint32_t>{1});  // the first
  EXPECT_EQ(reader.getData<double>(".wf").size(), 1u);
  EXPECT_EQ(reader.getWaveform().second.size(), 6u);  // ".wf" itself is a waveform section, ".w" is not
  try {
    reader.getSection(".foo");
    FAIL();
  } catch (ElfException const& e) {
    EXPECT_STREQ(e.what(), "ELF Exception: section '.foo' not found");
  }
}

TEST_F(ElfImageTest, FilesAreCheckedBeforeTheyAreRead) {
  ElfWriter writer(ET_DYN);
  writer.addData("payload!", 8, ".data");
  auto const image = writer.image();
  ASSERT_TRUE(writer.writeFile(dir / "good.elf"));
  EXPECT_TRUE(ElfReader::isElfFile(dir / "good.elf"));
  EXPECT_EQ(ElfReader(dir / "good.elf").getData<char>(".data").size(), 8u);
  // The folder does not exist, so the file cannot be opened. That is reported by the return value,
  // not by an exception, and so is a stream that has already failed.
  EXPECT_FALSE(writer.writeFile(dir / "missing" / "x.elf"));
  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_FALSE(writer.writeFile(failed));

  // Three of the four bytes that start an ELF file. The literal is split because E is a hex digit
  // and would otherwise be read as part of the escape.
  std::ofstream(dir / "short") << "\x7f" "EL";
  std::ofstream(dir / "text") << "no image, though longer than the header of one";
  // No regular file: nothing to read, and a FIFO without a writer must not
  // hold the reader.
  std::filesystem::create_directory(dir / "folder.elf");
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a reader
  // that did not look at the file type first would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.elf").c_str(), 0600), 0);
  for (char const* name : {"short", "text", "absent", "folder.elf", "fifo.elf"}) {
    EXPECT_FALSE(ElfReader::isElfFile(dir / name)) << name;
    try {
      ElfReader{dir / name};
      ADD_FAILURE() << name;
    } catch (ElfException const& e) {
      EXPECT_EQ(std::string(e.what()), "ELF Exception: '" + (dir / name).string() + "' is not a valid ELF file");
    }
  }

  // From here on the image comes from memory. These three keep the four bytes of the ELF mark but
  // have the 64-bit class, the other byte order, or 20 bytes where the 32-bit header needs 52.
  auto wide = image;
  wide[EI_CLASS] = ELFCLASS64;
  auto big = image;
  big[EI_DATA] = ELFDATA2MSB;
  std::vector<std::uint8_t> headerOnly(image.begin(), image.begin() + 20);
  for (auto const& bad : {wide, big, headerOnly}) {
    try {
      ElfReader{bad};
      FAIL();
    } catch (ElfException const& e) {
      EXPECT_STREQ(e.what(), "ELF Exception: Unsupported binary file format\n");
    }
  }

  // Every cut of the file loses the section table or a section's bytes.
  for (std::size_t n = 4; n < image.size(); ++n) {
    // The cuts start at 4 bytes, so the mark at the front is whole and the refusal has to come
    // from the checks behind it.
    EXPECT_THROW(ElfReader(std::vector<std::uint8_t>(image.begin(), image.begin() + n)), ElfException) << n;
  }

  auto const header = [&](auto& bytes) { return reinterpret_cast<Elf32_Ehdr*>(bytes.data()); };
  // Headers are edited in place through the table that e_shoff points to. Index 0 is the empty
  // entry that ELF requires, 1 the table of section names, and 2 the data section.
  auto const section = [&](auto& bytes, int i) {
    return reinterpret_cast<Elf32_Shdr*>(bytes.data() + header(bytes)->e_shoff + i * sizeof(Elf32_Shdr));
  };
  // Each edit works on a fresh copy of the good image, so a refusal is due to that one change.
  auto corrupt = [&](auto edit) {
    auto bytes = image;
    edit(bytes);
    EXPECT_THROW(ElfReader{bytes}, ElfException);
  };
  corrupt([&](auto& b) { section(b, 2)->sh_offset = 0xfffffff0; });
  corrupt([&](auto& b) { section(b, 2)->sh_size = 0x7fffffff; });
  // A name that starts far behind the end of the name table.
  corrupt([&](auto& b) { section(b, 2)->sh_name = 0xffff; });
  corrupt([&](auto& b) { section(b, 1)->sh_size = 0xffffff; });
  corrupt([&](auto& b) { header(b)->e_shstrndx = 9; });
  corrupt([&](auto& b) { header(b)->e_shnum = 200; });
  // With an offset this high, an end computed in 32 bits would wrap to a small number and seem to
  // lie within the image.
  corrupt([&](auto& b) { header(b)->e_shoff = 0xffffffff; });
  // Entries of 4 bytes are smaller than the 40 bytes of a section header, so reading one would run
  // into the next.
  corrupt([&](auto& b) { header(b)->e_shentsize = 4; });
  corrupt([&](auto& b) {  // a name table without its terminating zero
    auto* names = section(b, 1);
    // The last name then has no end inside the table, and reading it as a C string would run on
    // into whatever follows.
    b[names->sh_offset + names->sh_size - 1] = 'x';
  });
}

}  // namespace
}  // namespace tolva
