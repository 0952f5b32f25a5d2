#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "support/log_capture.h"
#include "wavl/common/sample_words.h"
#include "wavl/waveforms/csv_parser.h"
#include "wavl/waveforms/parse_cache.h"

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
      auto const name = e.path().filename();
      if (name != "index" && name != "index.lock") names.push_back(name.string());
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

  // A damaged index empties the cache files and the index, nothing else, and
  // an empty index takes its place.
  auto const cacheFile = cacheDir / ("csv" + std::string(40, 'a') + ".wave");
  auto const leftover = cacheDir / ("csv" + std::string(40, 'a') + ".wave.17.0.tmp");
  std::ofstream(cacheFile) << "old";
  std::ofstream(leftover) << "half";
  std::ofstream(cacheDir / "index") << "not an archive";
  CachedParser cleaning(1 << 20, cacheDir);
  EXPECT_FALSE(fs::exists(cacheFile));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(keeper));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(cacheDir / "index"));
  EXPECT_EQ(CachedParser(1 << 20, cacheDir).totalSize(), 0u);
}

// An index whose counts are corrupt (here the length of a key: the archive
// library asks for more memory than can exist) is damaged like any other:
// logged, taken as empty and written anew, and compiling goes on.
TEST_F(ParseCacheTest, AGarbageIndexIsReplacedAndCompilingGoesOn) {
  fs::create_directories(cacheDir);
  std::ofstream(cacheDir / "index")
      << "22 serialization::archive 19 0 0 1 0 0 0 4611686018427387904 0 9001 9002 9003 9004 9005 0 0 5 a.csv 11 "
         "/c/csv.wave 16 1700000000 5 0 9001 9002 9003 9004 9005\n";
  auto const path = source("a.csv", "0.5,1\n");
  std::vector<double> parsed;
  {
    testing::LogCapture capture;
    parsed = load(path, std::make_shared<CachedParser>(1 << 20, cacheDir)).signal.data;
    auto const messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("is damaged"), std::string::npos) << messages[0];
  }
  EXPECT_EQ(parsed, (std::vector<double>{0.5, 1}));
  CachedParser next(1 << 20, cacheDir);
  EXPECT_EQ(next.totalSize(), 4u);
  EXPECT_EQ(next.getCachedFile(util::wave::hash(path.string())).data, parsed);
}

// Lengths and counts that the index cannot hold (a text of a terabyte in a
// file of a hundred bytes) are refused before anything is allocated for them.
TEST_F(ParseCacheTest, LengthsBeyondTheIndexAreRefusedUnallocated) {
  fs::create_directories(cacheDir);
  for (std::string const index :
       {"22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 1000000000000 a.csv\n",
        "22 serialization::archive 19 0 0 1 0 0 0 900000000000 0 1 2 3 4 5\n"}) {
    std::ofstream(cacheDir / "index") << index;
    testing::LogCapture capture;
    CachedParser cache(1 << 20, cacheDir);
    EXPECT_EQ(cache.totalSize(), 0u);
    auto const messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u) << index;
    EXPECT_NE(messages[0].find("in an index of"), std::string::npos) << messages[0];
  }
}

// Compilers sharing a folder each read the index afresh under the folder's
// lock before they change it: what one stores, the other keeps.
TEST_F(ParseCacheTest, CompilersSharingAFolderKeepEachOthersEntries) {
  auto const a = source("a.csv", "0.25\n");
  auto const b = source("b.csv", "0.5\n0.5\n");
  auto first = std::make_shared<CachedParser>(1 << 20, cacheDir);
  auto second = std::make_shared<CachedParser>(1 << 20, cacheDir);
  load(a, first);
  load(b, second);
  CachedParser third(1 << 20, cacheDir);
  EXPECT_EQ(third.totalSize(), 6u);
  EXPECT_EQ(third.getCachedFile(util::wave::hash(a.string())).data.size(), 1u);
  EXPECT_EQ(third.getCachedFile(util::wave::hash(b.string())).data.size(), 2u);

  // Many stores at once from two threads: every entry arrives, no temporary
  // file stays, and the index reads back whole.
  constexpr std::uint32_t perThread = 25;
  auto store = [this](std::uint32_t base) {
    CachedParser cache(1 << 20, cacheDir);
    for (std::uint32_t i = 0; i < perThread; ++i) {
      cache.cacheFile("x.csv", {base, i, 0, 0, 0}, 1, {0}, 0, std::vector<double>(1, 0.5), {0});
    }
  };
  std::thread one(store, 1), two(store, 2);
  one.join();
  two.join();
  EXPECT_EQ(CachedParser(1 << 20, cacheDir).totalSize(), 6u + 2 * perThread * 2);
  for (auto const& name : cacheFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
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
