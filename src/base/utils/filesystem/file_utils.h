#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tolva::utils::filesystem {

// Whether an output file can be opened at the path. A probe file that did not
// exist is removed again; an existing file is opened for appending, so it keeps
// its contents.
bool canCreateFileForWriting(boost::filesystem::path const& file);

// Whether the directory is the root of a mounted file system.
bool isMountPoint(std::string const& directory);

// Whether a mount path /media/sdXN has the block device /dev/sdXN behind it.
bool hasMediaDevNode(std::string const& mountPath);

// No effect on this platform: files starting with '.' are hidden already.
void markFileHidden(boost::filesystem::path const& file);

// No effect on this platform: paths are UTF-8 already.
void initBoostFilesystemForUnicode();

// Opens the nearest existing folder of the path in the desktop's file browser
// ("xdg-open", started without a shell, the path as one argument). True when the
// opener could be started, whatever it then reports.
bool browseTo(std::string path);

boost::property_tree::ptree readJson(boost::filesystem::path const& file);
void writeJson(boost::filesystem::path const& file, boost::property_tree::ptree const& tree);

// The parsed XML file (read as readXml of xml_reading.h does) from a process-wide cache, parsed again when its
// last-write time changes. The first use preloads every file of the same
// extension in the file's folder. Callers share the parsed tree; a new parse
// replaces it in the cache and leaves the trees already handed out unchanged.
std::shared_ptr<boost::property_tree::ptree const> readXmlCached(boost::filesystem::path const& file);

// The file's bytes; throws Exception for a missing or empty file.
std::vector<unsigned char> readWholeFile(std::string const& fileName);

}  // namespace tolva::utils::filesystem
