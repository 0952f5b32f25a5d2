#pragma once

#include <string>

namespace tolva::logging {

// Turns a source file name recorded at a throw site into an absolute path. Names
// that begin with "/" or a drive letter ("C:") come back unchanged; names that
// begin with ".." are resolved against the build output directory.
std::string makeCanonicalSourceFileName(std::string const& name);

namespace detail {
// The resolution against an explicit build directory (exposed for tests).
std::string makeFromBinaryDir(std::string const& name, std::string const& binaryDir);

// Gives the calling thread the "ThreadName" attribute that log lines show. A
// thread keeps the first name it is given.
void addThreadLoggerAttributes(std::string const& name);
}  // namespace detail

}  // namespace tolva::logging
