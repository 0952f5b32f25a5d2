#include "base/logging/logger_sinks.h"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>

namespace tolva::logging {

namespace detail {

std::string makeFromBinaryDir(std::string const& name, std::string const& binaryDir) {
  if (!name.starts_with("..")) {
    // Any other relative name is taken relative to the build directory itself.
    return binaryDir + "/" + name;
  }
  std::size_t ups = 0;
  std::size_t lastUp = 0;
  for (auto pos = name.find(".."); pos != std::string::npos; pos = name.find("..", pos + 1)) {
    ++ups;
    lastUp = pos;
  }
  std::string base = binaryDir;
  for (std::size_t i = 0; i < ups; ++i) {
    auto const slash = base.rfind('/');
    if (slash == std::string::npos) {
      base.clear();
      break;
    }
    base.erase(slash);
  }
  return base + name.substr(lastUp + 2);
}

void addThreadLoggerAttributes(std::string const& name) {
  // The full name is kept: only the operating system's own thread name is cut short.
  boost::log::core::get()->add_thread_attribute("ThreadName", boost::log::attributes::constant<std::string>(name));
}

}  // namespace detail

std::string makeCanonicalSourceFileName(std::string const& name) {
  if (name.starts_with("/") || (name.size() >= 2 && name[1] == ':')) {
    return name;
  }
  return detail::makeFromBinaryDir(name, TOLVA_BINARY_DIR);
}

}  // namespace tolva::logging
