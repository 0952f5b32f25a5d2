/*
 * Stores parsed waveforms as ELF images in a folder, one per key, beside an index of their sizes
 * and access times. Lookups go through the index in memory without the folder lock. cacheFile and
 * forget take the lock, read the index again because other processes may have changed it, apply
 * their change and write it back. used_ carries this object's own accesses over each reread.
 * Images and index are written under a temporary name and then renamed, so a reader never meets a
 * half-written file.
 */
#include "wavl/waveforms/parse_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <regex>
#include <stdexcept>
#include <utility>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "wavl/common/sample_words.h"
#include "wavl/elf/elf_exception.h"
#include "wavl/elf/elf_reader.h"
#include "wavl/elf/elf_writer.h"

namespace tolva {

namespace {

// Stored in each image and compared by outdated; changing it makes all images written with the old
// value stale.
std::string const& kCacheFormat = neverDestroyed<std::string>("3");

// Decides, with isLeftover, which files cleanCache may delete, so foreign files in the folder
// stay.
bool isCacheFileName(std::string const& name) {
  static std::regex const& pattern = neverDestroyed<std::regex>("csv[0-9a-f]{40}\\.wave");
  return std::regex_match(name, pattern);
}

// What a writer that died left behind (see temporaryFor).
bool isLeftover(std::string const& name) {
  static std::regex const& pattern =
      neverDestroyed<std::regex>("(index|csv[0-9a-f]{40}\\.wave)\\.[0-9]+\\.[0-9]+\\.tmp");
  return std::regex_match(name, pattern);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A name beside `target` that no other writer uses at the same time: the
// process id and a counter of this process.
std::filesystem::path temporaryFor(std::filesystem::path const& target) {
  // Atomic, so threads get different names too. The result, such as index.4711.0.tmp, must keep
  // matching isLeftover, or cleanCache would miss what a dead writer left.
  static std::atomic<std::uint64_t> counter{0};
  return target.string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Makes `temporary` the file `target` in one step; the temporary never stays.
bool moveIntoPlace(std::filesystem::path const& temporary, std::filesystem::path const& target) {
  std::error_code error;
  // The rename replaces an existing target, and both names lie in the same folder, so a reader
  // finds either the old file or the new one.
  std::filesystem::rename(temporary, target, error);
  if (!error) return true;
  TOLVA_LOG(warning) << "Couldn't write " << target.string() << ": " << error.message();
  std::filesystem::remove(temporary, error);
  return false;
}

// The text archive of the index, with every count and every text length checked
// against the bytes of the index before anything is allocated for it: the
// plain archive sizes its strings and vectors by what the file says.
class IndexArchive : public boost::archive::text_iarchive_impl<IndexArchive> {
 public:
  IndexArchive(std::istream& in, std::uint64_t indexBytes)
      : boost::archive::text_iarchive_impl<IndexArchive>(in, 0), indexBytes_(indexBytes) {
    // Reads the archive header, which already goes through the checked loads, so indexBytes_ has
    // to be set before.
    init();
  }

 protected:
  friend class boost::archive::detail::interface_iarchive<IndexArchive>;
  friend class boost::archive::basic_text_iarchive<IndexArchive>;
  friend class boost::archive::load_access;

  // Takes the types that need no check. The non-template overloads below win for counts and
  // strings.
  template <class T>
  void load(T& value) {
    boost::archive::text_iarchive_impl<IndexArchive>::load(value);
  }
  void load(boost::serialization::collection_size_type& count) {
    boost::archive::text_iarchive_impl<IndexArchive>::load(count);
    check(count);
  }
  void load(std::string& text) {
    std::size_t size = 0;
    boost::archive::text_iarchive_impl<IndexArchive>::load(size);
    check(size);
    is.get();  // the space between length and text
    text.resize(size);
    if (size > 0) is.read(text.data(), static_cast<std::streamsize>(size));
  }

 private:
  void check(std::uint64_t count) const {
    // Each element or character takes at least one byte of text, so a larger count can't be true.
    // An index of 120 bytes that claims 4000000000 elements ends here, before any memory is
    // requested; readIndex catches the exception.
    if (count > indexBytes_) {
      throw std::length_error("a count of " + std::to_string(count) + " in an index of " +
                              std::to_string(indexBytes_) + " bytes");
    }
  }

  std::uint64_t indexBytes_;
};

// The advisory lock of one cache folder, held from construction to
// destruction. Other processes and other objects of this one wait for it.
class FolderLock {
 public:
  // The lock belongs to the open descriptor, so a second FolderLock on the same path waits even
  // within one thread. Code that runs while one is held must not make another: it would block
  // forever. This is why drop, readIndex, writeIndex and cleanCache leave locking to their
  // callers.
  explicit FolderLock(std::filesystem::path const& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    if (fd_ < 0) {
      int const error = errno;
      TOLVA_LOG(warning) << "Couldn't open the waveform cache lock " << path.string() << ": "
                         << std::strerror(error);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      int const error = errno;
      // A signal interrupted the wait, which is no failure. Other errors close the descriptor, and
      // held() then reports false.
      if (error == EINTR) continue;
      TOLVA_LOG(warning) << "Couldn't lock the waveform cache: " << std::strerror(error);
      ::close(std::exchange(fd_, -1));
      return;
    }
  }
  // Closing the descriptor releases the lock.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FolderLock(FolderLock const&) = delete;
  FolderLock& operator=(FolderLock const&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace
}  // namespace tolva

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

// The Boost library holds these templates only for its own archive types; for IndexArchive they
// are instantiated here from the .ipp files above.
template class boost::archive::detail::archive_serializer_map<tolva::IndexArchive>;
template class boost::archive::basic_text_iarchive<tolva::IndexArchive>;
template class boost::archive::text_iarchive_impl<tolva::IndexArchive>;

namespace tolva {

CachedParser::CacheEntry::CacheEntry(std::string source, std::string path, std::uint64_t entrySize,
                                     std::vector<std::uint32_t> key, bool used)
    : sourceFile(std::move(source)), cachePath(std::move(path)), size(entrySize), lastAccess(now()),
      hash(std::move(key)), inUse(used) {}

// A size limit of 0 turns the cache off before the folder is touched. Otherwise the index is
// loaded under the lock and trimmed, since the limit may be lower than in the run that filled the
// folder.
CachedParser::CachedParser(std::uint64_t sizeLimit, std::filesystem::path cacheDir)
    : enabled_(sizeLimit != 0), sizeLimit_(sizeLimit), cacheDir_(std::move(cacheDir)) {
  if (!enabled_) return;
  std::error_code error;
  // create_directory also returns false when the folder exists already; only a set error code is a
  // failure.
  if (!std::filesystem::create_directory(cacheDir_, error) && error) {
    TOLVA_LOG(warning) << "Couldn't create waveform cache directory: " << error.message() << " ("
                       << error.category().name() << ":" << error.value() << ")";
    enabled_ = false;
    return;
  }
  indexPath_ = cacheDir_ / "index";
  lockPath_ = cacheDir_ / "index.lock";
  FolderLock lock(lockPath_);
  if (!lock.held()) {
    // Without the lock, changes could tear what other compilers write.
    enabled_ = false;
    return;
  }
  // False means that a damaged index was thrown away, so an empty one has to be written.
  bool changed = !readIndex();
  if (totalSize_ > sizeLimit_) {
    removeOldFiles();
    changed = true;
  }
  if (changed) writeIndex();
}

std::filesystem::path CachedParser::cachePathFor(std::vector<std::uint32_t> const& hash) const {
  // The name has to fit isCacheFileName, or cleanCache would leave the file behind.
  return cacheDir_ / ("csv" + util::wave::hash2str(hash) + ".wave");
}

std::vector<std::uint32_t> CachedParser::getHash(std::string const& path) const {
  if (!enabled_) return {};
  return util::wave::hash(path);
}

// Replaces index_ and totalSize_ with what the folder holds; the caller must hold the lock, as a
// damaged index makes it delete files. A missing index counts as an empty one and returns true.
// Loading goes into locals, so a failure halfway leaves no partial index. Iterators into index_
// are invalid afterwards.
bool CachedParser::readIndex() {
  std::map<Key, CacheEntry> loaded;
  std::uint64_t total = 0;
  try {
    std::ifstream in(indexPath_, std::ios::binary | std::ios::ate);
    if (in) {
      // The file is opened at its end to learn its length; a failed tellg gives -1, which counts
      // as 0.
      auto const indexBytes = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
      in.seekg(0);
      {
        IndexArchive archive(in, indexBytes);
        archive >> loaded;
      }
      for (auto const& [key, entry] : loaded) {
        // Compared before adding, because the sum would wrap and make a huge cache look small.
        if (entry.size > UINT64_MAX - total) throw std::length_error("sizes beyond 64 bits");
        total += entry.size;
      }
    }
  } catch (std::exception const& e) {
    // Counts, sizes or the archive itself: whatever is wrong, nothing in the
    // index can be trusted, and neither can the files it listed.
    TOLVA_LOG(warning) << "Waveform cache index " << indexPath_.string() << " is damaged (" << e.what()
                       << "); starting an empty one";
    cleanCache();
    return false;
  }
  index_ = std::move(loaded);
  totalSize_ = total;
  // Marks the entries this object has used again, which keeps removeOldFiles from evicting them.
  // Keys that others have removed in the meantime are skipped.
  for (auto const& [key, when] : used_) {
    auto const found = index_.find(key);
    if (found == index_.end()) continue;
    found->second.inUse = true;
    found->second.lastAccess = std::max(found->second.lastAccess, when);
  }
  return true;
}

void CachedParser::writeIndex() {
  auto const temporary = temporaryFor(indexPath_);
  try {
    {
      // The inner block ends the archive and closes the stream before the rename, so the complete
      // text is in the file by then.
      std::ofstream out(temporary, std::ios::trunc);
      if (!out) {
        TOLVA_LOG(warning) << "Couldn't write " << temporary.string();
        return;
      }
      boost::archive::text_oarchive archive(out);
      archive << index_;
    }
    moveIntoPlace(temporary, indexPath_);
  } catch (std::exception const& e) {
    TOLVA_LOG(warning) << "Couldn't write the waveform cache index: " << e.what();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
}

void CachedParser::cleanCache() {
  index_.clear();
  totalSize_ = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(cacheDir_, error), end; !error && it != end; it.increment(error)) {
    auto const name = it->path().filename().string();
    // Under the lock no writer is busy, so a temporary file is a leftover.
    if (name == "index" || isCacheFileName(name) || isLeftover(name)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

void CachedParser::drop(Key const& hash) {
  auto const found = index_.find(hash);
  if (found == index_.end()) return;
  std::error_code ignored;
  std::filesystem::remove(cachePathFor(hash), ignored);
  // Clamped so that the unsigned total can't wrap below 0. The index file is not written here;
  // that is left to the caller.
  totalSize_ -= std::min(totalSize_, found->second.size);
  index_.erase(found);
}

void CachedParser::forget(Key const& hash) {
  // Has to come before readIndex, which would otherwise mark the entry as in use again.
  used_.erase(hash);
  FolderLock lock(lockPath_);
  if (!lock.held()) {
    // Without the lock only the copy in memory may change; file and index on disk stay as they
    // are.
    index_.erase(hash);
    return;
  }
  readIndex();
  drop(hash);
  writeIndex();
}

// Drops entries from the least recently used on until the total fits, and returns whether it does.
// With limit 100 and sizes 20, 20 and 90 from oldest to newest, the total falls from 130 to 110 to
// 90 and the last entry stays.
bool CachedParser::removeOldFiles() {
  std::vector<CacheEntry> entries;
  entries.reserve(index_.size());
  // Works on copies because drop erases from index_ and reads its key by reference.
  for (auto const& [key, entry] : index_) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](CacheEntry const& a, CacheEntry const& b) { return a.lastAccess < b.lastAccess; });
  for (auto const& entry : entries) {
    // The first entry in use ends the search, even if unused ones follow.
    if (totalSize_ <= sizeLimit_ || entry.inUse) break;
    drop(entry.hash);
  }
  return totalSize_ <= sizeLimit_;
}

void CachedParser::cacheFile(std::string const& sourceFile, std::vector<std::uint32_t> hash, int channels,
                             std::vector<std::uint8_t> const& markerBits, int playConfig,
                             std::vector<double> const& data, std::vector<std::uint8_t> const& marker) {
  if (!enabled_ || hash.empty()) return;
  // The limit is measured in this figure, two bytes per sample, not in file bytes: 1000 samples
  // count as 2000, though .data alone holds 8000 bytes.
  std::uint64_t const size = 2 * static_cast<std::uint64_t>(data.size());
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

  // The sections are gathered before this point, so others wait only while the index and files
  // change.
  FolderLock lock(lockPath_);
  if (!lock.held()) return;
  readIndex();
  // An entry stored again under the same key replaces the old one.
  if (auto const old = index_.find(hash); old != index_.end()) {
    totalSize_ -= std::min(totalSize_, old->second.size);
    index_.erase(old);
  }
  // The new size is added first so that removeOldFiles makes room for it. With limit 100, 90 in
  // use and 30 to add, it has to free at least 20.
  totalSize_ += size;
  if (totalSize_ > sizeLimit_ && !removeOldFiles()) {
    totalSize_ -= size;
    // Written even though nothing was stored, because entries may have been removed above.
    writeIndex();
    return;
  }
  auto const path = cachePathFor(hash);
  auto const temporary = temporaryFor(path);
  if (!writer.writeFile(temporary) || !moveIntoPlace(temporary, path)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    totalSize_ -= size;
    writeIndex();
    return;
  }
  index_.insert_or_assign(hash, CacheEntry(sourceFile, path.string(), size, hash, true));
  // Keeps the entry marked as in use through later rereads of the index.
  used_[hash] = index_.at(hash).lastAccess;
  writeIndex();
}

// Throws filesystem_error when the source or the image has no readable time, for instance because
// the source was deleted; both callers treat that as outdated.
bool CachedParser::outdated(ElfReader const& reader, std::filesystem::path const& path) {
  auto const format = reader.getData<char>(".format");
  if (std::string(format.begin(), format.end()) != kCacheFormat) return true;
  auto const source = reader.getData<char>(".file_name");
  auto const sourceTime = std::filesystem::last_write_time(std::string(source.begin(), source.end()));
  auto const cacheTime = std::filesystem::last_write_time(path);
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Compares whole seconds: a source changed at 100.9 and an image written at 100.2 count as
  // equal, so the image is still used.
  return duration_cast<seconds>(cacheTime.time_since_epoch()) < duration_cast<seconds>(sourceTime.time_since_epoch());
}

bool CachedParser::cacheFileOutdated(std::string const& path) const {
  try {
    return outdated(ElfReader{std::filesystem::path(path)}, path);
  } catch (...) {
    return true;
  }
}

// Returns a default CachedFile for every kind of miss: cache off, unknown key, stale or malformed
// image. Images other processes stored since the last readIndex are not found, as only the index
// in memory is searched.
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
    // Starts as true so that a filesystem_error in outdated leaves the image marked stale.
    bool stale = true;
    try {
      stale = outdated(reader, path);
    } catch (std::filesystem::filesystem_error const&) {
    }
    if (stale) {
      forget(hash);
      return result;
    }
    auto const channels = reader.getData<std::int32_t>(".channels");
    auto const markerBits = reader.getData<std::uint8_t>(".marker_bits");
    auto data = reader.getData<double>(".data");
    auto marker = reader.getData<std::uint8_t>(".marker");
    // A file without a channel count or marker summary cannot be trusted.
    if (channels.empty() || markerBits.empty() || static_cast<std::uint16_t>(channels[0]) != markerBits.size() ||
        marker.size() != data.size() || data.size() % markerBits.size() != 0) {
      forget(hash);
      return result;
    }
    // Changes only memory; used_ brings the access time into the index file at the next cacheFile
    // or forget.
    found->second.lastAccess = now();
    found->second.inUse = true;
    used_[hash] = found->second.lastAccess;
    result.channels = static_cast<std::uint16_t>(channels[0]);
    result.markerBits = markerBits;
    result.data = std::move(data);
    result.marker = std::move(marker);
  } catch (ElfException const&) {
    // An image that can't be read as ELF is removed like a stale one, so the next lookup misses at
    // once.
    forget(hash);
    return CachedFile{};
  } catch (std::bad_alloc const&) {
    // Running out of memory while loading empties the whole cache, or only the index in memory if
    // the lock can't be had.
    used_.clear();
    FolderLock lock(lockPath_);
    if (lock.held()) {
      cleanCache();
      writeIndex();
    } else {
      index_.clear();
      totalSize_ = 0;
    }
  }
  return result;
}

}  // namespace tolva
