#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "wavl/waveforms/csv_parser.h"
#include "wavl/waveforms/parse_cache.h"
#include "wavl/waveforms/sample_words.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class ParseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tolva_cache_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    cacheDir = dir / ".cache";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path source(std::string const& name, std::string const& content) {
    auto const path = dir / name;
    std::ofstream(path) << content;
    return path;
  }

  WaveformFront load(fs::path const& path, std::shared_ptr<CachedParser> cache) {
    WaveformFront w("w", Waveform::File::csv, constants);
    w.file = std::make_shared<Waveform::File>(path.string());
    CsvParser(std::move(cache)).csvFileToWaveform(w, AwgDeviceTypeBrenik);
    return w;
  }

  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(cacheDir)) {
      if (e.path().filename() != "index") names.push_back(e.path().filename().string());
    }
    return names;
  }

  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeBrenik);
  fs::path dir, cacheDir;
};

TEST_F(ParseCacheTest, ASecondCacheObjectFindsTheParsedSamples) {
  auto const path = source("a.csv", "1,2\n3,0\n");
  auto const first = load(path, std::make_shared<CachedParser>(1 << 20, cacheDir));
  auto const files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("csv[0-9a-f]{40}\\.wave"))) << files[0];
  EXPECT_EQ(files[0], "csv" + util::wave::hash2str(util::wave::hash(path.string())) + ".wave");

  // The text is gone; only the cache can answer.
  auto const key = util::wave::hash(path.string());
  CachedParser cache(1 << 20, cacheDir);
  auto const cached = cache.getCachedFile(key);
  EXPECT_EQ(cached.channels, 2);
  EXPECT_EQ(cached.data, first.signal.data);
  EXPECT_EQ(cached.marker, first.signal.marker);
  EXPECT_EQ(cached.markerBits, first.signal.markerBits);
  EXPECT_EQ(cache.totalSize(), 8u);  // twice the four values
}

TEST_F(ParseCacheTest, StaleOrBrokenFilesAreDroppedAndParsedAgain) {
  auto const path = source("a.csv", "1.5\n");
  auto cache = std::make_shared<CachedParser>(1 << 20, cacheDir);
  load(path, cache);
  auto const key = util::wave::hash(path.string());
  auto const file = cache->cachePathFor(key);
  ASSERT_TRUE(fs::exists(file));

  fs::last_write_time(path, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_TRUE(CachedParser(1 << 20, cacheDir).getCachedFile(key).data.empty());
  EXPECT_FALSE(fs::exists(file));

  load(path, cache);
  ASSERT_TRUE(fs::exists(file));
  fs::resize_file(file, fs::file_size(file) / 2);  // a truncated image is a miss, not a crash
  EXPECT_TRUE(CachedParser(1 << 20, cacheDir).getCachedFile(key).data.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ParseCacheTest, OffCacheTouchesNothing) {
  CachedParser cache(0, cacheDir);
  EXPECT_FALSE(fs::exists(cacheDir));
  EXPECT_TRUE(cache.getHash(source("a.csv", "1\n").string()).empty());
  auto const w = load(dir / "a.csv", std::make_shared<CachedParser>(0, cacheDir));
  EXPECT_EQ(w.signal.data.size(), 1u);
  EXPECT_FALSE(fs::exists(cacheDir));
}

TEST_F(ParseCacheTest, TheIndexNeverNamesWhatIsDeleted) {
  auto const victim = source("victim.txt", "keep me");
  fs::create_directories(cacheDir);
  auto const keeper = cacheDir / "notes.txt";
  std::ofstream(keeper) << "mine";
  std::vector<std::uint32_t> const key{1, 2, 3, 4, 5};
  {
    std::map<std::vector<std::uint32_t>, CachedParser::CacheEntry> index;
    index.emplace(key, CachedParser::CacheEntry("x.csv", victim.string(), 100, key, false));
    std::ofstream out(cacheDir / "index");
    boost::archive::text_oarchive archive(out);
    archive << index;
  }
  // Over the limit at start-up: the entry is evicted, but only its own cache
  // file could go, never the path the index names.
  CachedParser evicting(10, cacheDir);
  EXPECT_EQ(evicting.totalSize(), 0u);
  EXPECT_TRUE(fs::exists(victim));

  // A damaged index empties the cache files and the index, nothing else.
  auto const cacheFile = cacheDir / ("csv" + std::string(40, 'a') + ".wave");
  std::ofstream(cacheFile) << "old";
  std::ofstream(cacheDir / "index") << "not an archive";
  CachedParser cleaning(1 << 20, cacheDir);
  EXPECT_FALSE(fs::exists(cacheFile));
  EXPECT_FALSE(fs::exists(cacheDir / "index"));
  EXPECT_TRUE(fs::exists(keeper));
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(ParseCacheTest, EvictionKeepsTheLimitAndSparesEntriesInUse) {
  CachedParser cache(10, cacheDir);
  std::vector<std::uint32_t> const a{1, 1, 1, 1, 1}, b{2, 2, 2, 2, 2}, c{3, 3, 3, 3, 3};
  cache.cacheFile("a.csv", a, 1, {0}, 0, std::vector<double>(4, 0.5), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(cache.totalSize(), 8u);
  // Does not fit beside an entry in use: not stored, the limit holds.
  cache.cacheFile("b.csv", b, 1, {0}, 0, std::vector<double>(2, 0.5), std::vector<std::uint8_t>(2, 0));
  EXPECT_EQ(cache.totalSize(), 8u);
  EXPECT_FALSE(fs::exists(cache.cachePathFor(b)));
  EXPECT_TRUE(fs::exists(cache.cachePathFor(a)));

  // A new object does not hold `a` in use, so the oldest goes to make room.
  CachedParser next(10, cacheDir);
  auto const sourceC = source("c.csv", "0.5\n");  // a lookup checks the source is not newer
  next.cacheFile(sourceC.string(), c, 1, {0}, 0, std::vector<double>(5, 0.5), std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(next.totalSize(), 10u);
  EXPECT_FALSE(fs::exists(next.cachePathFor(a)));
  EXPECT_EQ(next.getCachedFile(c).data.size(), 5u);
}

}  // namespace
}  // namespace tolva
