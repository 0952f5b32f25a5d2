#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/settings/settings_session.h"

namespace tolva {

class ClientSession;

// The settings files' view of a client session: every call goes to the
// session unchanged. The session must outlive the object.
class ClientSettingsSession : public DeviceSettingsSession {
 public:
  explicit ClientSettingsSession(ClientSession& session) : session_(session) {}

  std::string getString(NodePath const& path) override;
  void sync() override;
  std::vector<std::shared_ptr<QxNode>> getNodes(NodePaths const& paths, std::uint32_t flags) override;
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  std::string listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  void asyncSetInt(NodePath const& path, std::int64_t value) override;
  void asyncSetDouble(NodePath const& path, double value) override;
  void setComplex(NodePath const& path, std::complex<double> const& value) override;
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count) override;

 private:
  ClientSession& session_;
};

}  // namespace tolva
