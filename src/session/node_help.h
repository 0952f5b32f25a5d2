#pragma once

#include <string>

#include "base/utils/json_string.h"

namespace tolva::detail {

// The readable help text of a JSON node listing: per node, in the listing's
// order, a blank line, the path, the description wrapped at 80 columns, its
// properties, type and unit, and its options when it has any. A listing
// without nodes gives "\nNo corresponding node has been found. \n". Text that
// is not JSON, or a node without one of "Description", "Properties", "Type"
// and "Unit", throws the JSON reader's or the property tree's error.
std::string nodeHelpFromJson(JsonString const& json);

}  // namespace tolva::detail
