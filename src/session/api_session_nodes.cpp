// Node access by path: each text becomes a NodePath (or NodePaths for an
// expression) before the client session sees it, so a bad path is refused
// before anything is sent.

#include <optional>
#include <string>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "session/api_session.h"
#include "session/client_commands.h"
#include "session/core_module.h"
#include "session/node_help.h"

namespace tolva {

namespace {

// Elements announced without data to read them from never reach a
// connection, which would read through the null pointer.
void checkVectorData(void const* data, std::size_t count) {
  if (count != 0 && data == nullptr) BOOST_THROW_EXCEPTION(ApiNullPointerException());
}

// The path of a call made with text, lowered into storage its thread keeps, so that a read or set costs no
// allocation for a path longer than a string holds in place. A call made while the thread's path is in use
// (by a callback of a call still running) makes a path of its own.
class TextPath {
 public:
  explicit TextPath(std::string const& text) {
    if (Kept& kept = thread(); !kept.inUse) {
      kept.path.assign(text);
      kept.inUse = true;
      path_ = &kept.path;
    } else {
      path_ = &own_.emplace(text);
    }
  }
  ~TextPath() {
    if (!own_) thread().inUse = false;
  }
  TextPath(TextPath const&) = delete;
  TextPath& operator=(TextPath const&) = delete;

  operator NodePath const&() const noexcept { return *path_; }  // NOLINT: stands where a NodePath goes

 private:
  struct Kept {
    NodePath path{"/"};
    bool inUse = false;
  };
  static Kept& thread() {
    TOLVA_PER_THREAD_BEGIN
    thread_local Kept kept;
    TOLVA_PER_THREAD_END
    return kept;
  }

  std::optional<NodePath> own_;
  NodePath const* path_ = nullptr;
};

}  // namespace

double ApiSession::getDouble(std::string const& path) { return session("getDouble").getDouble(TextPath(path)); }

std::complex<double> ApiSession::getComplex(std::string const& path) {
  return session("getComplex").getComplex(TextPath(path));
}

std::int64_t ApiSession::getInt(std::string const& path) { return session("getInt").getInt(TextPath(path)); }

std::vector<std::uint8_t> ApiSession::getByte(std::string const& path) {
  return session("getByte").getByte(TextPath(path));
}

std::string ApiSession::getString(std::string const& path) {
  return session("getString").getString(TextPath(path));
}

CoreDemodSample ApiSession::getSample(std::string const& path) {
  return session("getSample").getSample(TextPath(path));
}

CoreDioSample ApiSession::getDioSample(std::string const& path) {
  return session("getDioSample").getDioSample(TextPath(path));
}

CoreAuxInSample ApiSession::getAuxInSample(std::string const& path) {
  return session("getAuxInSample").getAuxInSample(TextPath(path));
}

void ApiSession::setDouble(std::string const& path, double value) {
  session("setDouble").setDouble(TextPath(path), value);
}

void ApiSession::setComplex(std::string const& path, std::complex<double> const& value) {
  session("setComplex").setComplex(TextPath(path), value);
}

void ApiSession::setInt(std::string const& path, std::int64_t value) {
  session("setInt").setInt(TextPath(path), value);
}

void ApiSession::setByte(std::string const& path, std::vector<std::uint8_t> const& value) {
  session("setByte").setByte(TextPath(path), value);
}

void ApiSession::setString(std::string const& path, std::string const& value) {
  session("setString").setString(TextPath(path), value);
}

double ApiSession::syncSetDouble(std::string const& path, double value) {
  return session("syncSetDouble").syncSetDouble(TextPath(path), value);
}

std::int64_t ApiSession::syncSetInt(std::string const& path, std::int64_t value) {
  return session("syncSetInt").syncSetInt(TextPath(path), value);
}

void ApiSession::syncSetByte(std::string const& path, std::vector<std::uint8_t> const& value) {
  session("syncSetByte").syncSetByte(TextPath(path), value);
}

void ApiSession::syncSetString(std::string const& path, std::string const& value) {
  session("syncSetString").syncSetString(TextPath(path), value);
}

void ApiSession::asyncSetDouble(std::string const& path, double value) {
  session("asyncSetDouble").asyncSetDouble(TextPath(path), value);
}

void ApiSession::asyncSetInt(std::string const& path, std::int64_t value) {
  session("asyncSetInt").asyncSetInt(TextPath(path), value);
}

void ApiSession::asyncSetByte(std::string const& path, std::vector<std::uint8_t> const& value) {
  session("asyncSetByte").asyncSetByte(TextPath(path), value);
}

void ApiSession::asyncSetString(std::string const& path, std::string const& value) {
  session("asyncSetString").asyncSetString(TextPath(path), value);
}

void ApiSession::setDoubleT(std::string const& path, double value) {
  session("setDoubleT").setDoubleT(TextPath(path), value);
}

void ApiSession::setComplexT(std::string const& path, std::complex<double> const& value) {
  session("setComplexT").setComplexT(TextPath(path), value);
}

void ApiSession::setIntT(std::string const& path, std::int64_t value) {
  session("setIntT").setIntT(TextPath(path), value);
}

void ApiSession::setByteT(std::string const& path, std::vector<std::uint8_t> const& value) {
  session("setByteT").setByteT(TextPath(path), value);
}

void ApiSession::setVector(std::string const& path, void const* data, QXVectorElementType_enum type,
                           std::size_t count) {
  // A vector written to many nodes at once is refused before the path is
  // even looked at, whether or not a server is there.
  if (isWildcardPath(path)) {
    BOOST_THROW_EXCEPTION(QXInternalException("Setting vector to wildcard paths is not supported."));
  }
  auto& clientSession = session("setVector");
  NodePath const nodePath(path);
  checkVectorData(data, count);
  clientSession.setVector(nodePath, data, type, count);
}

void ApiSession::setVectorT(std::string const& path, void const* data, QXVectorElementType_enum type,
                            std::size_t count) {
  auto& clientSession = session("setVectorT");
  NodePath const nodePath(path);
  checkVectorData(data, count);
  clientSession.setVectorT(nodePath, data, type, count);
}

void ApiSession::beginTransaction() { session("beginTransaction").beginTransaction(); }

void ApiSession::endTransaction() { session("endTransaction").endTransaction(); }

void ApiSession::subscribe(std::string const& path) { session("subscribe").subscribe(TextPath(path)); }

void ApiSession::unsubscribe(std::string const& path) { session("unsubscribe").unsubscribe(TextPath(path)); }

void ApiSession::asyncSubscribe(std::string const& path, std::uint32_t tag) {
  session("asyncSubscribe").asyncSubscribe(TextPath(path), tag);
}

void ApiSession::asyncUnsubscribe(std::string const& path, std::uint32_t tag) {
  session("asyncUnsubscribe").asyncUnsubscribe(TextPath(path), tag);
}

void ApiSession::getAsEvent(std::string const& path) { session("getAsEvent").getAsEvent(TextPath(path)); }

void ApiSession::asyncGetAsEvent(std::string const& path) {
  session("asyncGetAsEvent").asyncGetAsEvent(TextPath(path));
}

void ApiSession::asyncGetAsEvent(std::string const& path, std::uint32_t tag) {
  session("asyncGetAsEvent").asyncGetAsEvent(TextPath(path), tag);
}

std::vector<std::string> ApiSession::listNodes(std::string const& expression, std::uint32_t flags) {
  return session("listNodes").listNodes(NodePaths(expression), flags);
}

JsonString ApiSession::listNodesJson(std::string const& expression, std::uint32_t flags) {
  return session("listNodesJson").listNodesJson(NodePaths(expression), flags);
}

void ApiSession::pollData(QXEvent& event, std::chrono::milliseconds timeout) {
  session("pollData").pollData(event, timeout);
}

std::shared_ptr<QxNode> ApiSession::pollEvent(std::chrono::milliseconds timeout) {
  return session("pollEvent").pollEvent(timeout);
}

CoreNodeTree ApiSession::poll(Seconds recordingTime, std::chrono::milliseconds timeout, unsigned flags) {
  return tolva::poll(session("poll"), recordingTime, timeout, toPollFlags(flags));
}

void ApiSession::keepPollStorage(CoreNodeTree&& tree) {
  CoreNodeTree done = std::move(tree);
  if (state_) {
    state_->session.keepPollStorage(done);
  }
}

void ApiSession::programRt(std::string const& device, std::string const& fileName) {
  session("programRt").programRt(device, fileName);
}

std::string ApiSession::nodeHelp(std::string const& expression) const {
  // Recursive, absolute, leaves only.
  constexpr std::uint32_t flags = 0x1 | 0x2 | 0x4;
  return detail::nodeHelpFromJson(session("nodeHelp").listNodesJson(NodePaths(expression), flags));
}

std::string ApiSession::nodeHelp(QXModuleHandle handle, std::string const& path) {
  return detail::nodeHelpFromJson(JsonString(getModuleByHandle(handle).listNodesJson(path, 0)));
}

}  // namespace tolva
