#pragma once

#include <fstream>
#include <string>

#include "cmdlog/api_command_formatter.h"
#include "cmdlog/log_command.h"
#include "session/api_command_info_sink.h"

namespace tolva {

// The API command log file: a sink that writes the records of the calls a
// session makes, filtered by kind, as a script in one of the client syntaxes.
// Off until enableLogging opens a file. Used from the session's thread only.
class ApiCommandLogFileStream : public ApiCommandInfoSink {
 public:
  // `clock` dates the script's header; the system clock when empty.
  explicit ApiCommandLogFileStream(WallClock clock = {});
  virtual ~ApiCommandLogFileStream();

  ApiCommandLogFileStream(ApiCommandLogFileStream const&) = delete;
  ApiCommandLogFileStream& operator=(ApiCommandLogFileStream const&) = delete;

  // When off: creates or empties `fileName` and switches logging on; throws
  // tolva::Exception "Cannot open log file." and stays off when it cannot
  // (a name that holds a NUL is refused so, rather than cut there). When
  // already on, another `fileName` is not opened, and a warning says so.
  // Either way `flags` becomes the mask of the record kinds written.
  void enableLogging(unsigned flags, std::string const& fileName);
  // Later lines in the client syntax numbered `style`.
  void changeLogFormat(unsigned style);
  // Flushes and closes the file, if one is open, and switches logging off.
  // Never throws.
  void disableLogging();
  // Nesting: records are dropped until every suspension is resumed. A resume
  // without a suspension changes nothing.
  void suspendApiLogging();
  void resumeApiLogging();

  bool isLoggingEnabled() const { return enabled_; }

  // A record the file cannot take (a full disk, say) ends logging into that
  // file: the file keeps the whole lines before it (the part of the line that
  // went in is cut off again), logging is off, and an error of the library's
  // log says so once.
  void push(ApiCommandInfo const& info) override;

 private:
  std::ofstream file_;
  std::string fileName_;
  LogCommand logger_;
  bool enabled_ = false;
  // The bytes of the whole lines in the file.
  std::streamoff wholeLines_ = 0;
};

}  // namespace tolva
