// The index of the waveform parse cache, as another compiler (or a crash, or
// a stranger) may have left it: any text as the index, the rest of the input
// as the image of the one cache file whose key the seeds list. Whatever the
// index says, the cache only ever deletes its own files inside its folder:
// a file beside the folder and a file of another name inside it must stay.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wavl/waveforms/parse_cache.h"
#include "sandbox.h"

using namespace tolva;
namespace fs = std::filesystem;

namespace {

fs::path const& sandbox() {
  static fuzz::Sandbox const dir("cache");
  return dir.path();
}

void write(fs::path const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto const limit = in.take<std::uint16_t>();
  auto const index = in.upTo('\0');
  auto const image = in.rest();

  auto const cacheDir = sandbox() / "cache";
  auto const beside = sandbox() / "beside.csv";
  auto const foreign = cacheDir / "notes.txt";
  fs::remove_all(cacheDir);
  fs::create_directories(cacheDir);
  write(beside, "0.5\n");
  write(foreign, "mine");
  write(cacheDir / "index", index);
  std::vector<std::uint32_t> const key{1, 2, 3, 4, 5};
  CachedParser probe(0, cacheDir);
  if (!image.empty()) write(probe.cachePathFor(key), image);

  {
    CachedParser cache(std::uint64_t{limit} + 1, cacheDir);
    cache.getCachedFile(key);
    cache.cacheFileOutdated(cache.cachePathFor(key).string());
  }
  {
    // A second look reads what the first one wrote.
    CachedParser again(1 << 20, cacheDir);
    again.getCachedFile(key);
  }
  if (!fs::exists(beside) || !fs::exists(foreign)) fuzz::broken("the cache deleted a file that is not its own");
  return 0;
}
