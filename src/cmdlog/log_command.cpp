#include "cmdlog/log_command.h"

#include <bit>

#include "cmdlog/api_commands_info.h"

namespace tolva {

LogCommand::LogCommand(std::ostream& stream, unsigned mask, WallClock clock)
    : mask(mask), stream_(stream), clock_(std::move(clock)), formatter_(makeApiCommandFormatter(0, clock_)) {}

LogCommand::~LogCommand() = default;

void LogCommand::updateStyle(unsigned style) { formatter_ = makeApiCommandFormatter(style, clock_); }

bool LogCommand::interceptServerConnection(ApiCommandInfo const& info) {
  struct Interceptor : ApiCommandInfoVisitor {
    void visit(ConnectServerInfo const& r) override { found = ServerConnection{std::string(r.host), r.port, r.apiLevel}; }
    std::optional<ServerConnection> found;
  } interceptor;
  info.accept(interceptor);
  if (!interceptor.found) return false;
  connection_ = std::move(interceptor.found);
  return true;
}

void LogCommand::log(ApiCommandInfo const& info) {
  std::uint32_t const kind = info.flag();
  if (suspensionCounter != 0) return;
  // A stream that merely failed (for instance a full disk) still lets the
  // observers see every line; only a broken stream ends logging.
  if (stream_.bad()) return;
  // The transactional kinds carry the transaction bit above a low bit of
  // their own: the highest bit decides.
  if (kind != 0 && (std::bit_floor(kind) & mask) == 0) return;
  if (interceptServerConnection(info)) return;
  auto line = formatter_->format(info);
  if (!line) return;
  doLog(*line);
}

void LogCommand::lazyHeader() {
  if (mask == 0 || !headerPending_) return;
  writeLine(formatter_->header());
  if (connection_) {
    ConnectServerInfo const connect(connection_->host, connection_->port, connection_->apiLevel);
    if (auto line = formatter_->format(connect)) writeLine(*line);
  }
  headerPending_ = false;
}

void LogCommand::doLog(std::string const& line) {
  lazyHeader();
  signal_(line);
  writeLine(line);
}

void LogCommand::writeLine(std::string const& line) {
  stream_ << line << stream_.widen('\n');
  stream_.flush();
}

}  // namespace tolva
