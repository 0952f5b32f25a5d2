#include "session/api_command_log_file_stream.h"

#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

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
    failureReported_ = false;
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
  if (enabled_ && !file_.good() && !failureReported_) {
    failureReported_ = true;
    TOLVA_LOG(error) << "Writing the command log '" << fileName_
                     << "' failed (is the disk full?): its last line may be cut, and later ones are lost.";
  }
}

}  // namespace tolva
