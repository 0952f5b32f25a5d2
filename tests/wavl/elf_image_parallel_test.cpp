#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wavl/common/device_constants.h"
#include "wavl/elf/elf_raw_wave.h"
#include "wavl/elf/elf_writer.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {
namespace {

std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return count;
}

// A joined thread may still be listed for a moment after its join returned (the kernel clears the thread's id,
// which the join waits for, before it takes the task off the list): the count is waited for, up to a deadline.
bool threadCountFallsTo(std::size_t count) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An image with more words to make than ElfWriter::kParallelWordBytes has them
// made on several threads: the same bytes as the image written to a stream
// (one thread, a block at a time) and as the image of the same waveforms held
// in memory, for every word form, with odd offsets and markers for part of
// the samples.
TEST(ElfImageParallel, LargeImagesAreTheImagesMadeOnOneThread) {
  DeviceConstants const constants = getDeviceConstants(AwgDeviceTypeBrenik);
  std::size_t const count = 750001;
  std::vector<double> data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = std::sin(static_cast<double>(i) * 0.001) * 1.2;
  data[3] = std::numeric_limits<double>::quiet_NaN();
  data[count / 2] = -std::numeric_limits<double>::infinity();
  data[count - 1] = 0.5 / 32767;
  std::vector<std::uint8_t> markers(count / 3);
  for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_GE(3 * count * 2, ElfWriter::kParallelWordBytes);

  std::vector<std::vector<std::uint8_t>> images;
  std::ostringstream file;
  for (bool const inMemory : {false, true}) {
    ElfWriter writer(ET_EXEC);
    std::uint32_t address = 0x10000;
    for (std::uint8_t const bits : {0, 1, 2}) {
      std::string const name = "w" + std::to_string(bits);
      std::uint32_t const alignment = bits == 1 ? 1 : 64;
      if (inMemory) {
        writer.addWaveformImage(name, address, alignment, false,
                                std::make_shared<RawWaveBrenik16>(data, markers, std::vector<std::uint8_t>{bits}), 3);
      } else {
        auto w = std::make_shared<WaveformIR>(name, Waveform::File::gen, constants);
        w->globalAddress = address;
        w->alignment = alignment;
        w->signal = Signal(data, markers, {bits});
        writer.addWaveform(w, SampleFormat{1}, false, 3);
      }
      address += static_cast<std::uint32_t>(count * 2 + 1);
    }
    writer.addCode({1, 2, 3});
    std::size_t const before = threadCount();
    images.push_back(writer.image());
    EXPECT_TRUE(threadCountFallsTo(before)) << "a thread outlived the image";
    if (!inMemory) ASSERT_TRUE(writer.writeFile(file));
  }
  ASSERT_EQ(images[0].size(), images[1].size());
  EXPECT_TRUE(images[0] == images[1]);
  EXPECT_TRUE(file.str() == std::string(images[0].begin(), images[0].end()));
}

// Words made on another thread that fail: the caller gets the failure, and no
// thread is left running.
TEST(ElfImageParallel, AFailureOnAnyThreadReachesTheCaller) {
  class FailingWave : public RawWave {
   public:
    std::uint64_t size() const override { return std::uint64_t{16} << 20; }
    std::uint8_t const* ptr() override { throw std::logic_error("not held"); }
    std::uint8_t const* held() override { return nullptr; }
    void copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) override {
      if (offset <= (std::uint64_t{9} << 20) && (std::uint64_t{9} << 20) < offset + count) {
        throw std::runtime_error("words that cannot be made");
      }
      std::fill(out, out + count, std::uint8_t{0x5A});
    }
  };
  ElfWriter writer(ET_EXEC);
  writer.addWaveformImage("failing", 0x10000, 64, false, std::make_shared<FailingWave>(), 0);
  std::size_t const before = threadCount();
  try {
    static_cast<void>(writer.image());
    FAIL() << "the image was made";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "words that cannot be made");
  }
  EXPECT_TRUE(threadCountFallsTo(before));
}

}  // namespace
}  // namespace tolva
