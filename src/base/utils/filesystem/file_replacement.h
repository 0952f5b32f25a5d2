#pragma once

#include <string_view>

#include <boost/filesystem/path.hpp>

namespace tolva::utils::filesystem {

// A file that replaces `target` only once it is whole: it is written beside
// the target under a temporary name of its own (a short one, so that any
// target name the file system takes works) and renamed over the target by
// commit(), after every write and the close succeeded. A replacement never
// committed removes its temporary file, so a failed write leaves the target
// as it was and no temporary behind.
//
// Failures throw QXAPIException: "Failed to open file '<target>': <reason>."
// and "Failed to write file '<target>': <reason>.".
class FileReplacement {
 public:
  // Creates the temporary file (mode 0644 before the umask); `pattern` names
  // it, its "%" standing for random hexadecimal digits.
  explicit FileReplacement(boost::filesystem::path target, char const* pattern = ".part-%%%%-%%%%-%%%%.tmp");
  ~FileReplacement();
  FileReplacement(FileReplacement const&) = delete;
  FileReplacement& operator=(FileReplacement const&) = delete;

  // The open descriptor of the temporary file. A caller that closes it itself
  // (a stream buffer that owns it) calls release() first.
  int fd() const { return fd_; }
  int release();
  boost::filesystem::path const& target() const { return target_; }
  boost::filesystem::path const& temporary() const { return temporary_; }

  // Writes all of `bytes` at the current position; throws on failure.
  void write(std::string_view bytes);
  // Closes the descriptor (unless released) and renames the temporary over
  // the target; throws on failure, the target untouched.
  void commit();

  // Throws the write failure of `error` (an errno value) for the target.
  [[noreturn]] void failWrite(int error) const;

 private:
  boost::filesystem::path target_;
  boost::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces the file at `target` by one holding `bytes`, through a FileReplacement.
void replaceFile(boost::filesystem::path const& target, std::string_view bytes);

}  // namespace tolva::utils::filesystem
