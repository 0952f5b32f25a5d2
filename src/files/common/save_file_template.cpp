#include "files/common/save_file_template.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/filesystem/qx_folder.h"

namespace tolva {

SaveFileTemplate::SaveFileTemplate(std::string const& text) {
  std::istringstream in(text);
  init(in);
}

SaveFileTemplate::SaveFileTemplate(std::string const& defaultText, boost::filesystem::path const& file,
                                   bool binary) {
  boost::system::error_code ec;
  if (!boost::filesystem::exists(file, ec)) {
    TOLVA_LOG(status) << "Creating default save template in " << file.string();
    auto const parent = file.parent_path();
    if (!parent.empty() && !boost::filesystem::exists(parent, ec)) {
      makeDirectories(parent);
    }
    std::ofstream out(file.string(), binary ? std::ios::out | std::ios::binary : std::ios::out);
    if (!out.is_open()) {
      BOOST_THROW_EXCEPTION(Exception("Could not create default save template " + file.string()));
    }
    out << defaultText;
    out.close();
    if (!out) {
      BOOST_THROW_EXCEPTION(Exception("Could not create default save template " + file.string()));
    }
  }
  std::ifstream in(file.string(), binary ? std::ios::in | std::ios::binary : std::ios::in);
  if (in.is_open()) {
    init(in);
  }
}

void SaveFileTemplate::init(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  if (lines.empty()) {
    return;
  }
  rowTemplate = lines.back() + "\n";
  header.clear();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    header += lines[i];
    header += '\n';
  }
}

void fillPlaceholder(std::string& text, std::string const& name, std::string const& value) {
  boost::algorithm::replace_all(text, "${" + name + "}", value);
}

}  // namespace tolva
