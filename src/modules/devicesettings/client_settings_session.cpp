#include "modules/devicesettings/client_settings_session.h"

#include "session/client_session.h"

namespace tolva {

std::string ClientSettingsSession::getString(NodePath const& path) { return session_.getString(path); }

void ClientSettingsSession::sync() { session_.sync(); }

std::vector<std::shared_ptr<QxNode>> ClientSettingsSession::getNodes(NodePaths const& paths, std::uint32_t flags) {
  auto nodes = session_.getNodes(paths, flags);
  std::vector<std::shared_ptr<QxNode>> shared;
  shared.reserve(nodes.size());
  for (auto& node : nodes) shared.emplace_back(std::move(node));
  return shared;
}

std::vector<std::string> ClientSettingsSession::listNodes(NodePaths const& paths, std::uint32_t flags) {
  return session_.listNodes(paths, flags);
}

std::string ClientSettingsSession::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return session_.listNodesJson(paths, flags).str();
}

void ClientSettingsSession::asyncSetInt(NodePath const& path, std::int64_t value) {
  session_.asyncSetInt(path, value);
}

void ClientSettingsSession::asyncSetDouble(NodePath const& path, double value) {
  session_.asyncSetDouble(path, value);
}

void ClientSettingsSession::setComplex(NodePath const& path, std::complex<double> const& value) {
  session_.setComplex(path, value);
}

void ClientSettingsSession::setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                      std::size_t count) {
  session_.setVector(path, data, type, count);
}

}  // namespace tolva
