#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "files/csv/csv_file.h"
#include "nodes/core_node_tree.h"

namespace tolva {

// The CSV export of node trees: one CSVFile per node path, all inside the save
// sub-directory of the directory counter, and the structure document that
// describes them, written as "structure.xml" when the owner declares the
// sub-directory finished. It also reads such a directory back (load).
//
// Used by one thread at a time; the files keep a reference to `structure`, so
// they never outlive the interface.
class CSVInterface {
 public:
  CSVInterface(std::string directory, std::string baseName, std::uint64_t directoryCounter,
               std::uint64_t chunkOffset, std::string separator, bool overwrite);

  // Writes every node of the tree and returns the largest chunk count of its
  // nodes (0 for an empty tree). `locale` names the locale of the numbers.
  // A separator that cannot tell the values of a line apart (empty, with a
  // line end or a double quote, or only of characters numbers are written
  // with) is refused with an Exception before anything is written.
  std::uint64_t save(CoreNodeTree const& tree, std::string const& locale);
  // Writes structure.xml into the current sub-directory, then starts the
  // per-directory counts and the document afresh.
  void closeStructureXML();
  // Closes the data and header files written so far; a file that cannot be
  // written out to its end throws.
  void closeFiles();
  std::uint64_t getBytesSaved() const;
  void updateDirectoryCounter(std::uint64_t counter) { directoryCounter = counter; }
  void addQXHeader();

  std::string getAuthor() const { return author; }
  std::string getDescription() const { return description; }
  void setAuthor(std::string const& text) { author = text; }
  void setDescription(std::string const& text) { description = text; }
  void setSeparator(std::string const& text) { separator = text; }

  // Reads a directory described by "struct.xml" (comma-separated files, no
  // chunk column) into `tree`; nodes already in the tree are kept.
  void load(std::string const& directory, CoreNodeTree& tree);

  boost::property_tree::ptree structure;
  std::string author = "Quenvar AG";
  std::string description = "Meridan Data Structure";
  std::map<std::string, std::shared_ptr<CSVFile>> files;
  std::string directory;
  std::string baseName;
  std::uint64_t directoryCounter;
  std::uint64_t chunkOffset;
  std::string separator;
  bool overwrite;

 private:
  void writeStructureXML(std::string const& path);
};

}  // namespace tolva
