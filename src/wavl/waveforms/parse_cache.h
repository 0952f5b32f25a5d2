#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolva {

class ElfReader;

// A disk cache of parsed waveform files: one small image per file, named
// after the SHA-1 of the file's bytes, and an "index" with sizes and last
// use. The total is bounded; the least recently used files go first. A size
// limit of 0 turns the cache off. Only files named like cache files and the
// index are ever deleted, and always inside the cache folder.
//
// Several compilers, in this process or others, may share one folder. Every
// change of the folder happens under an advisory lock ("index.lock"): the
// index is read again, changed and written to a name of its own, then renamed
// over the old one, so no change of another compiler is lost and no reader
// sees half a file. A damaged index is logged, taken as empty (its cache
// files go) and written anew.
class CachedParser {
 public:
  struct CacheEntry {
    CacheEntry() = default;
    CacheEntry(std::string source, std::string path, std::uint64_t entrySize, std::vector<std::uint32_t> key,
               bool used);

    template <class Archive>
    void serialize(Archive& ar, unsigned int /*version*/) {
      ar & sourceFile & cachePath & size & lastAccess & hash;
    }

    std::string sourceFile;
    std::string cachePath;
    std::uint64_t size = 0;
    std::int64_t lastAccess = 0;
    std::vector<std::uint32_t> hash;
    bool inUse = false;
  };

  struct CachedFile {
    std::uint16_t channels = 0;
    std::vector<std::uint8_t> markerBits;
    std::vector<double> data;
    std::vector<std::uint8_t> marker;
  };

  CachedParser(std::uint64_t sizeLimit, std::filesystem::path cacheDir);

  std::vector<std::uint32_t> getHash(std::string const& path) const;
  CachedFile getCachedFile(std::vector<std::uint32_t> const& hash);
  void cacheFile(std::string const& sourceFile, std::vector<std::uint32_t> hash, int channels,
                 std::vector<std::uint8_t> const& markerBits, int playConfig, std::vector<double> const& data,
                 std::vector<std::uint8_t> const& marker);
  bool cacheFileOutdated(std::string const& path) const;

  bool enabled() const { return enabled_; }
  // As of this object's last look at the index.
  std::uint64_t totalSize() const { return totalSize_; }
  std::filesystem::path cachePathFor(std::vector<std::uint32_t> const& hash) const;

 private:
  using Key = std::vector<std::uint32_t>;

  // The following run with the folder's lock held.
  // Reads the index on disk into index_; false when it was damaged and
  // has been cleared, so that it must be written.
  bool readIndex();
  void writeIndex();
  void cleanCache();
  // Drops the least recently used entries not in use until the total is
  // within the limit; true when it is.
  bool removeOldFiles();
  void drop(Key const& hash);
  // Drops one entry after it turned out stale or broken.
  void forget(Key const& hash);

  static bool outdated(ElfReader const& reader, std::filesystem::path const& path);

  std::map<Key, CacheEntry> index_;
  // Entries this object read or wrote, with when: they are in use for its
  // lifetime, and their last use survives reading the index again.
  std::map<Key, std::int64_t> used_;
  bool enabled_;
  std::uint64_t sizeLimit_;
  std::uint64_t totalSize_ = 0;
  std::filesystem::path cacheDir_;
  std::filesystem::path indexPath_;
  std::filesystem::path lockPath_;
};

}  // namespace tolva
