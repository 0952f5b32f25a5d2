#pragma once

#include <istream>
#include <string>

#include <boost/filesystem/path.hpp>

namespace tolva {

// The layout of a text file format as a template: the header lines and the
// pattern of one row, the last line. Placeholders are names in "${" and "}";
// writers fill them with fillPlaceholder, one after the other.
struct SaveFileTemplate {
  // Every line but the last, each ending in "\n"; empty for a one-line template.
  std::string header;
  // The last line followed by "\n".
  std::string rowTemplate;

  SaveFileTemplate() = default;
  explicit SaveFileTemplate(std::string const& text);
  // Reads the template from `file`, which is first created from `defaultText`
  // when nothing exists there (so that the user can edit it). Throws an
  // Exception when it cannot be created; a file that cannot be read gives an
  // empty template.
  SaveFileTemplate(std::string const& defaultText, boost::filesystem::path const& file, bool binary);

  // Lines end at "\n" only; a last line without one still counts.
  void init(std::istream& in);
};

// Replaces every occurrence of "${" name "}" in `text` by `value`, left to
// right; the inserted text is not searched again.
void fillPlaceholder(std::string& text, std::string const& name, std::string const& value);

}  // namespace tolva
