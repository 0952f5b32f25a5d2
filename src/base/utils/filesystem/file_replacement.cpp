/*
 * Writes new contents to a temporary sibling of the target and swaps it in with one rename. The
 * constructor opens the temporary, write() fills it, commit() closes and renames it, and the
 * destructor clears up what is left. fd_ tells whether the object still owns the descriptor,
 * committed_ whether the temporary has become the target.
 */
#include "base/utils/filesystem/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::utils::filesystem {

namespace fs = boost::filesystem;

FileReplacement::FileReplacement(fs::path target, char const* pattern) : target_(std::move(target)) {
  fs::path const directory = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  // A name already taken is drawn again: two replacements of one target never share a temporary.
  for (int attempt = 0; fd_ < 0 && attempt < 16; ++attempt) {
    temporary_ = directory / fs::unique_path(pattern);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    // Saved first, since building the message may change errno.
    int const error = errno;
    BOOST_THROW_EXCEPTION(
        QXAPIException("Failed to open file '" + target_.string() + "': " + std::strerror(error) + "."));
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    boost::system::error_code ignored;
    fs::remove(temporary_, ignored);
  }
}

// Ownership passes to the caller: write() then fails with EBADF, and commit() and the destructor
// skip the close.
int FileReplacement::release() { return std::exchange(fd_, -1); }

void FileReplacement::failWrite(int error) const {
  BOOST_THROW_EXCEPTION(
      QXAPIException("Failed to write file '" + target_.string() + "': " + std::strerror(error) + "."));
}

void FileReplacement::write(std::string_view bytes) {
  if (fd_ < 0) failWrite(EBADF);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t const n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A write that takes nothing would repeat this loop without progress, so it counts as an I/O
      // error.
      failWrite(EIO);
    } else if (errno != EINTR) {
      failWrite(errno);
    }
  }
}

void FileReplacement::commit() {
  // fd_ is cleared before the result of close is checked, so the destructor cannot close the same
  // number again.
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) failWrite(errno);
  boost::system::error_code renamed;
  fs::rename(temporary_, target_, renamed);
  if (renamed) failWrite(renamed.value());
  committed_ = true;
}

void replaceFile(fs::path const& target, std::string_view bytes) {
  FileReplacement file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace tolva::utils::filesystem
