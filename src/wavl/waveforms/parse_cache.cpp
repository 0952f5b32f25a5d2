#include "wavl/waveforms/parse_cache.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <new>
#include <regex>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "base/logging/log_record.h"
#include "wavl/backend/elf_exception.h"
#include "wavl/backend/elf_reader.h"
#include "wavl/backend/elf_writer.h"
#include "wavl/waveforms/sample_words.h"

namespace tolva {

namespace {

std::string const kCacheFormat = "3";

bool isCacheFileName(std::string const& name) {
  static std::regex const pattern("csv[0-9a-f]{40}\\.wave");
  return std::regex_match(name, pattern);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

CachedParser::CacheEntry::CacheEntry(std::string source, std::string path, std::uint64_t entrySize,
                                     std::vector<std::uint32_t> key, bool used)
    : sourceFile(std::move(source)), cachePath(std::move(path)), size(entrySize), lastAccess(now()),
      hash(std::move(key)), inUse(used) {}

CachedParser::CachedParser(std::uint64_t sizeLimit, std::filesystem::path cacheDir)
    : enabled_(sizeLimit != 0), sizeLimit_(sizeLimit), cacheDir_(std::move(cacheDir)) {
  if (!enabled_) return;
  std::error_code error;
  if (!std::filesystem::create_directory(cacheDir_, error) && error) {
    TOLVA_LOG(warning) << "Couldn't create waveform cache directory: " << error.message() << " ("
                       << error.category().name() << ":" << error.value() << ")";
    enabled_ = false;
    return;
  }
  indexPath_ = cacheDir_ / "index";
  loadCacheIndex();
}

std::filesystem::path CachedParser::cachePathFor(std::vector<std::uint32_t> const& hash) const {
  return cacheDir_ / ("csv" + util::wave::hash2str(hash) + ".wave");
}

std::vector<std::uint32_t> CachedParser::getHash(std::string const& path) const {
  if (!enabled_) return {};
  return util::wave::hash(path);
}

void CachedParser::loadCacheIndex() {
  if (!enabled_) return;
  try {
    std::ifstream in(indexPath_);
    if (!in) return;
    std::map<std::vector<std::uint32_t>, CacheEntry> loaded;
    {
      boost::archive::text_iarchive archive(in);
      archive >> loaded;
    }
    index_ = std::move(loaded);
    totalSize_ = 0;
    for (auto const& [key, entry] : index_) totalSize_ += entry.size;
    if (totalSize_ > sizeLimit_) removeOldFiles();
  } catch (boost::archive::archive_exception const&) {
    cleanCache();
  } catch (std::bad_alloc const&) {
    cleanCache();
  }
}

void CachedParser::saveCacheIndex() {
  if (!enabled_ || index_.empty()) return;
  try {
    // Written beside the index and renamed over it, so that a reader never
    // sees half an index.
    auto const temporary = cacheDir_ / "index.tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      if (!out) return;
      boost::archive::text_oarchive archive(out);
      archive << index_;
    }
    std::error_code error;
    std::filesystem::rename(temporary, indexPath_, error);
  } catch (std::bad_alloc const&) {
    enabled_ = false;
  }
}

void CachedParser::cleanCache() {
  index_.clear();
  totalSize_ = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(cacheDir_, error), end; !error && it != end; it.increment(error)) {
    auto const name = it->path().filename().string();
    if (name == "index" || isCacheFileName(name)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

void CachedParser::drop(std::vector<std::uint32_t> const& hash) {
  auto const found = index_.find(hash);
  if (found == index_.end()) return;
  std::filesystem::remove(cachePathFor(hash));
  totalSize_ -= std::min(totalSize_, found->second.size);
  index_.erase(found);
}

bool CachedParser::removeOldFiles() {
  std::vector<CacheEntry> entries;
  entries.reserve(index_.size());
  for (auto const& [key, entry] : index_) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](CacheEntry const& a, CacheEntry const& b) { return a.lastAccess < b.lastAccess; });
  for (auto const& entry : entries) {
    if (totalSize_ <= sizeLimit_ || entry.inUse) break;
    drop(entry.hash);
  }
  saveCacheIndex();
  return totalSize_ <= sizeLimit_;
}

void CachedParser::cacheFile(std::string const& sourceFile, std::vector<std::uint32_t> hash, int channels,
                             std::vector<std::uint8_t> const& markerBits, int playConfig,
                             std::vector<double> const& data, std::vector<std::uint8_t> const& marker) {
  if (!enabled_ || hash.empty()) return;
  std::uint64_t const size = 2 * static_cast<std::uint64_t>(data.size());
  // An entry stored again under the same key replaces the old one.
  if (auto const old = index_.find(hash); old != index_.end()) {
    totalSize_ -= std::min(totalSize_, old->second.size);
    index_.erase(old);
  }
  totalSize_ += size;
  if (totalSize_ > sizeLimit_ && !removeOldFiles()) {
    totalSize_ -= size;
    return;
  }
  auto const path = cachePathFor(hash);
  ElfWriter writer(3);
  std::int32_t const channelCount = channels;
  std::string const config = std::to_string(playConfig);
  writer.addData(kCacheFormat.data(), kCacheFormat.size(), ".format");
  writer.addData(sourceFile.data(), sourceFile.size(), ".file_name");
  writer.addData(&channelCount, sizeof channelCount, ".channels");
  writer.addData(markerBits.data(), markerBits.size(), ".marker_bits");
  writer.addData(data.data(), data.size() * sizeof(double), ".data");
  writer.addData(marker.data(), marker.size(), ".marker");
  writer.addData(config.data(), config.size(), ".config");
  writer.writeFile(path);
  index_.insert_or_assign(hash, CacheEntry(sourceFile, path.string(), size, hash, true));
  saveCacheIndex();
}

bool CachedParser::outdated(ElfReader const& reader, std::filesystem::path const& path) {
  auto const format = reader.getData<char>(".format");
  if (std::string(format.begin(), format.end()) != kCacheFormat) return true;
  auto const source = reader.getData<char>(".file_name");
  auto const sourceTime = std::filesystem::last_write_time(std::string(source.begin(), source.end()));
  auto const cacheTime = std::filesystem::last_write_time(path);
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return duration_cast<seconds>(cacheTime.time_since_epoch()) < duration_cast<seconds>(sourceTime.time_since_epoch());
}

bool CachedParser::cacheFileOutdated(std::string const& path) const {
  try {
    return outdated(ElfReader{std::filesystem::path(path)}, path);
  } catch (...) {
    return true;
  }
}

CachedParser::CachedFile CachedParser::getCachedFile(std::vector<std::uint32_t> const& hash) {
  CachedFile result;
  if (!enabled_) return result;
  auto const found = index_.find(hash);
  if (found == index_.end()) return result;
  // The file's place follows from the key alone; a path read from the index
  // is never opened or deleted.
  auto const path = cachePathFor(hash);
  try {
    // The image is read once: the staleness check and the samples both come
    // from the same reader.
    ElfReader reader(path);
    bool stale = true;
    try {
      stale = outdated(reader, path);
    } catch (std::filesystem::filesystem_error const&) {
    }
    if (stale) {
      drop(hash);
      return result;
    }
    auto const channels = reader.getData<std::int32_t>(".channels");
    auto const markerBits = reader.getData<std::uint8_t>(".marker_bits");
    auto data = reader.getData<double>(".data");
    auto marker = reader.getData<std::uint8_t>(".marker");
    // A file without a channel count or marker summary cannot be trusted.
    if (channels.empty() || markerBits.empty() || static_cast<std::uint16_t>(channels[0]) != markerBits.size() ||
        marker.size() != data.size() || data.size() % markerBits.size() != 0) {
      drop(hash);
      return result;
    }
    found->second.lastAccess = now();
    found->second.inUse = true;
    result.channels = static_cast<std::uint16_t>(channels[0]);
    result.markerBits = markerBits;
    result.data = std::move(data);
    result.marker = std::move(marker);
  } catch (ElfException const&) {
    drop(hash);
    return CachedFile{};
  } catch (std::bad_alloc const&) {
    cleanCache();
  }
  return result;
}

}  // namespace tolva
