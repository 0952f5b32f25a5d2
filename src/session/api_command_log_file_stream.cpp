#include "session/api_command_log_file_stream.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace fs = std::filesystem;

ApiCommandLogFileStream::ApiCommandLogFileStream(WallClock clock) : logger_(file_, 0, std::move(clock)) {}

ApiCommandLogFileStream::~ApiCommandLogFileStream() = default;

void ApiCommandLogFileStream::enableLogging(unsigned flags, std::string const& fileName) {
  if (!enabled_) {
    if (fileName.find('\0') != std::string::npos) {
      BOOST_THROW_EXCEPTION(Exception("Cannot open log file. Its name holds a NUL character."));
    }
    std::ofstream opened(fileName, std::ios::out | std::ios::trunc);
    if (!opened.is_open()) {
      BOOST_THROW_EXCEPTION(Exception("Cannot open log file."));
    }
    // The logger keeps its reference to file_: take the new stream's state
    // over, failure bits of an earlier file included.
    file_.swap(opened);
    file_.clear();
    // A new file is a script of its own: it gets the header before its first
    // entry, else it could not be run without the first one.
    logger_.startNewScript();
    fileName_ = fileName;
    wholeLines_ = 0;
    enabled_ = true;
  } else if (fileName != fileName_) {
    TOLVA_LOG(warning) << "The command log goes on into '" << fileName_ << "': logging is on already, so '"
                       << fileName << "' is not opened. Switch logging off first to log into another file.";
  }
  logger_.mask = flags;
}

void ApiCommandLogFileStream::changeLogFormat(unsigned style) { logger_.updateStyle(style); }

void ApiCommandLogFileStream::disableLogging() {
  if (file_.is_open()) {
    // Failures only mark the stream; nothing is thrown from here.
    file_.flush();
    file_.close();
  }
  logger_.mask = 0xFFFFFFFFu;
  enabled_ = false;
}

void ApiCommandLogFileStream::suspendApiLogging() { ++logger_.suspensionCounter; }

void ApiCommandLogFileStream::resumeApiLogging() {
  // A resume without its suspension would otherwise stop logging for good.
  if (logger_.suspensionCounter > 0) --logger_.suspensionCounter;
}

void ApiCommandLogFileStream::push(ApiCommandInfo const& info) {
  logger_.log(info);
  if (!enabled_) return;
  if (file_.good()) {
    // Each line is flushed as it is written: the file holds it whole.
    wholeLines_ = file_.tellp();
    return;
  }
  // The line that did not fit may be in part: the file is cut back to the lines before it (a device such as
  // /dev/full has no size to cut), and takes no more.
  file_.close();
  std::error_code ignored;
  if (fs::is_regular_file(fileName_, ignored))
    fs::resize_file(fileName_, static_cast<std::uintmax_t>(wholeLines_), ignored);
  disableLogging();
  TOLVA_LOG(error) << "Writing the command log '" << fileName_
                   << "' failed (is the disk full?): logging stopped; the file keeps the whole lines before it.";
}

}  // namespace tolva
