#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/signals2/signal.hpp>

#include "cmdlog/api_command_formatter.h"
#include "tolva/qx_api_version.h"

namespace tolva {

// Turns the command records of a session into a replayable script: filters
// them by kind, has the formatter of the current style write each as an entry,
// writes a header before the first entry and the remembered server connection
// right after it, and hands every entry to the stream and to the line signal.
// Runs on the session's calling thread; takes no lock.
class LogCommand {
 public:
  using LineSignal = boost::signals2::signal<void(std::string const&)>;

  // The stream belongs to the caller and must outlive the logger. Starts with
  // the Telnet syntax (style 0).
  LogCommand(std::ostream& stream, unsigned mask, WallClock clock = {});
  ~LogCommand();

  LogCommand(LogCommand const&) = delete;
  LogCommand& operator=(LogCommand const&) = delete;

  // Later entries use the syntax of `style`; a header already written stays
  // in the old syntax and is not repeated. A transaction being collected is
  // dropped with the old formatter.
  void updateStyle(unsigned style);

  // Writes the record's entry if its kind passes the mask. Exceptions of the
  // formatter, the stream or an observer reach the caller.
  void log(ApiCommandInfo const& info);

  // The next written entry is preceded by the header and the remembered
  // connection again: the owner has pointed the stream at a new script.
  void startNewScript() { headerPending_ = true; }

  // Remembers the record if it is a server connection; returns whether it was.
  bool interceptServerConnection(ApiCommandInfo const& info);

  // Emitted once per written entry, with its text (no line break). The header
  // and the connection line after it go to the stream only.
  LineSignal& lineSignal() { return signal_; }

  // Set by the owner: the kind bits to log (0 logs nothing), and a counter that
  // suspends logging while it is not 0.
  std::uint32_t mask;
  std::int32_t suspensionCounter = 0;

 private:
  struct ServerConnection {
    std::string host;
    std::uint16_t port;
    QXAPIVersion_enum apiLevel;
  };

  void lazyHeader();
  void doLog(std::string const& line);
  void writeLine(std::string const& line);

  std::ostream& stream_;
  LineSignal signal_;
  WallClock clock_;
  std::unique_ptr<ApiCommandFormatter> formatter_;
  bool headerPending_ = true;
  std::optional<ServerConnection> connection_;
};

}  // namespace tolva
