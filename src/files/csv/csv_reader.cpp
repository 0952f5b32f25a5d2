/*
 * Rebuilds nodes from a directory of comma-separated files and the XML document that describes
 * them. load finds and parses the document and passes each "node" element to readEntry, which
 * checks the file names and picks a row parser by the type text. readNode then runs that parser
 * over the lines of the node's files, cuts the rows into chunks and inserts the finished node into
 * the tree. The parsers report a bad line by throwing, and readNode adds the file and line number
 * to the message.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/errors/exception.h"
#include "files/common/xml_document.h"
#include "files/csv/csv_interface.h"
#include "nodes/qx_data.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

using Fields = std::vector<std::string>;

// Neighbouring separators count as one, so "1,,2" gives two pieces and an empty field shifts the
// later ones to the left. A separator at either end still leaves an empty piece there, and an
// empty text gives one empty piece.
Fields splitCompressed(std::string const& text, char const* separators) {
  Fields pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators), boost::algorithm::token_compress_on);
  return pieces;
}

// Bounds check for the row parsers: index 3 on a line of three fields throws "the line has 3
// fields, at least 4 are needed". The reference points into the caller's fields.
std::string const& field(Fields const& fields, std::size_t index) {
  if (index >= fields.size()) {
    throw std::invalid_argument("the line has " + std::to_string(fields.size()) + " fields, at least " +
                                std::to_string(index + 1) + " are needed");
  }
  return fields[index];
}

// The whole field must be the number.
template <class N>
N strict(Fields const& fields, std::size_t index) {
  // lexical_cast throws on blanks, trailing characters or an empty field, so " 5" and "5x" are
  // both refused.
  return boost::lexical_cast<N>(field(fields, index));
}

// Leading blanks are skipped and whatever follows the number is ignored.
double lenient(Fields const& fields, std::size_t index) { return std::stod(field(fields, index)); }

// A byte field is one character, taken by its code.
std::uint8_t byteField(Fields const& fields, std::size_t index) {
  std::string const& f = field(fields, index);
  if (f.size() != 1) {
    throw std::invalid_argument("the byte field '" + f + "' is not one character");
  }
  // The result is the character code, so the field "1" gives 49.
  return static_cast<std::uint8_t>(f[0]);
}

// One entry of the chunk-start list: a decimal integer with optional sign, the
// rest of the piece ignored, no digits 0, clamped to 64 bits, the low 32 bits kept.
std::int32_t chunkStart(std::string const& piece) {
  // strtoll does the clamping and never throws: "12ab" gives 12 and an empty piece 0. The casts
  // through unsigned types then drop the upper half, so 4294967297 becomes 1.
  long long const value = std::strtoll(piece.c_str(), nullptr, 10);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

// Turns one whole line into a sample and throws if it cannot. Calls of readNode spell out T, which
// is what lets a plain lambda convert to this type.
template <class T>
using RowReader = std::function<T(std::string const& line)>;

// Adapts a parser that works on fields to one that works on lines. Types whose line is a single
// value do without it.
template <class T>
RowReader<T> splitting(std::function<T(Fields const&)> read) {
  return [read](std::string const& line) { return read(splitCompressed(line, ",")); };
}

// The parts of one "node" element that readNode needs, already split and converted.
struct Entry {
  std::string key;
  std::vector<std::string> files;
  std::uint64_t chunkCount;
  // Row numbers at which a new chunk begins, counted from 1 through all files of the node.
  std::vector<std::int32_t> chunkStarts;
};

template <class T>
void readNode(std::string const& dataDirectory, Entry const& entry, bool timestamped, RowReader<T> const& read,
              CoreNodeTree& tree) {
  auto node = std::make_shared<QxData<T>>(timestamped);
  // A count of 0 or 1 leaves the node unchunked; chunkStarts is then never looked at.
  bool const chunked = entry.chunkCount > 1;
  node->setChunked(chunked);
  QxDataChunk<T> chunk;
  // Hands over the collected rows and starts an empty chunk, so that no row ends up in two chunks.
  auto closeChunk = [&] {
    node->pushBackChunk(chunk);
    chunk = QxDataChunk<T>();
  };
  // Runs on from file to file, unlike lineNumber, because the chunk starts refer to the node as a
  // whole.
  std::int64_t rows = 0;
  std::size_t position = 0;
  for (std::string const& name : entry.files) {
    if (name.empty()) {
      // Empty names come from a separator at the start or end of the list, or from an empty list.
      continue;
    }
    std::string const file = dataDirectory + "/" + name;
    std::ifstream in(file);
    if (!in.is_open()) {
      // A file that cannot be opened is passed over without an error, and the row count goes on
      // with the next file.
      continue;
    }
    std::string line;
    std::uint64_t lineNumber = 0;
    while (std::getline(in, line)) {
      ++lineNumber;
      try {
        // Blank lines are not skipped: a string node takes one as an empty sample, while the other
        // parsers fail on it.
        T sample = read(line);
        ++rows;
        if (chunked) {
          if (position >= entry.chunkStarts.size()) {
            throw std::out_of_range("the row lies after the start of the last chunk");
          }
          // The chunk is closed before the row is added, so the row at a start opens the new
          // chunk. With starts 3 and 5, rows 1 and 2 form the first chunk, rows 3 and 4 the
          // second, and row 5 begins the third.
          if (rows == entry.chunkStarts[position]) {
            closeChunk();
            ++position;
          }
        }
        chunk.push_back(std::move(sample));
      } catch (std::exception const& e) {
        BOOST_THROW_EXCEPTION(Exception("Cannot read line " + std::to_string(lineNumber) + " of file '" + file +
                                        "': " + e.what()));
      }
    }
  }
  // The last chunk has no start after it to close it. This also gives a node without any rows one
  // empty chunk.
  closeChunk();
  tree.insert(entry.key, node);
}

void readEntry(std::string const& dataDirectory, pt::ptree const& element, CoreNodeTree& tree) {
  Entry entry;
  // The "-1" defaults stand for a missing element. As a type it matches no branch below, and as a
  // chunk start it is never reached, since rows count from 1.
  entry.key = element.get<std::string>("<xmlattr>.key", "-1");
  std::string const type = element.get<std::string>("type.<xmlattr>.description", "-1");
  entry.files = splitCompressed(element.get<std::string>("files", "-1"), ",");
  for (std::string const& name : entry.files) {
    // Names are appended to the data directory, so a slash or ".." could lead out of it. One such
    // name ends the load, even if the type of the node is not read.
    if (name.find('/') != std::string::npos || name == "..") {
      BOOST_THROW_EXCEPTION(Exception("Data file name '" + name + "' of node '" + entry.key +
                                      "' does not lie beside the description."));
    }
  }
  // The default also applies when the text is not a number.
  entry.chunkCount = element.get<std::uint64_t>("chunk_count", 0);
  for (std::string const& piece : splitCompressed(element.get<std::string>("chunk_size", "-1"), " ,")) {
    entry.chunkStarts.push_back(chunkStart(piece));
  }

  // The type text selects the sample type and its field order. A text without a branch, such as
  // "qxData CoreString", adds no node and raises no error.
  if (type == "qxData CoreDouble") {
    readNode<CoreDouble>(dataDirectory, entry, true, splitting<CoreDouble>([](Fields const& f) {
                           return CoreDouble(strict<std::uint64_t>(f, 0), strict<double>(f, 1));
                         }),
                         tree);
  } else if (type == "qxData CoreInteger") {
    readNode<CoreInteger>(dataDirectory, entry, true, splitting<CoreInteger>([](Fields const& f) {
                            return CoreInteger(strict<std::uint64_t>(f, 0), strict<std::int64_t>(f, 1));
                          }),
                          tree);
  } else if (type == "qxDio sample") {
    readNode<CoreDioSample>(dataDirectory, entry, true, splitting<CoreDioSample>([](Fields const& f) {
                              CoreDioSample s;
                              s.timestamp = strict<std::uint64_t>(f, 0);
                              s.bits = strict<std::uint32_t>(f, 1);
                              return s;
                            }),
                            tree);
  } else if (type == "qxAuxInSample") {
    readNode<CoreAuxInSample>(dataDirectory, entry, true, splitting<CoreAuxInSample>([](Fields const& f) {
                                CoreAuxInSample s;
                                s.timestamp = strict<std::uint64_t>(f, 0);
                                s.ch0 = lenient(f, 1);
                                s.ch1 = lenient(f, 2);
                                return s;
                              }),
                              tree);
  } else if (type == "demod sample") {
    readNode<CoreDemodSample>(dataDirectory, entry, true, splitting<CoreDemodSample>([](Fields const& f) {
                                CoreDemodSample s;
                                s.timestamp = strict<std::uint64_t>(f, 0);
                                s.x = lenient(f, 1);
                                s.y = lenient(f, 2);
                                s.frequency = lenient(f, 3);
                                s.phase = lenient(f, 4);
                                s.auxin0 = lenient(f, 5);
                                s.auxin1 = lenient(f, 6);
                                return s;
                              }),
                              tree);
  } else if (type == "CoreTreeChange") {
    readNode<CoreTreeChange>(dataDirectory, entry, true, splitting<CoreTreeChange>([](Fields const& f) {
                               CoreTreeChange s;
                               s.timestamp = strict<std::uint64_t>(f, 0);
                               s.action = strict<std::uint32_t>(f, 1);
                               // Only checks that the field is there; its value is dropped and the
                               // name follows in field 3.
                               field(f, 2);
                               s.name = field(f, 3);
                               return s;
                             }),
                             tree);
  } else if (type == "qxScopeWave") {
    readNode<CoreScopeWave>(dataDirectory, entry, true, splitting<CoreScopeWave>([](Fields const& f) {
                              CoreScopeWave w(0.0);
                              w.timestamp = strict<std::uint64_t>(f, 0);
                              w.dt = strict<double>(f, 1);
                              w.channelinput[0] = byteField(f, 2);
                              w.triggerinput = byteField(f, 3);
                              w.channelbwlimit[0] = byteField(f, 4);
                              // Requires at least seven fields, though fields 5 and 6 are not
                              // used. The samples start at field 7, so a line of nine fields gives
                              // two; a comma at the line end leaves an empty field, which strict
                              // refuses.
                              field(f, 6);
                              for (std::size_t i = 7; i < f.size(); ++i) {
                                w.int16Data.push_back(strict<std::int16_t>(f, i));
                              }
                              return w;
                            }),
                            tree);
  } else if (type == "qxData uint64_t") {
    readNode<std::uint64_t>(dataDirectory, entry, false,
                            [](std::string const& line) { return boost::lexical_cast<std::uint64_t>(line); }, tree);
  } else if (type == "qxData string") {
    // The line is taken whole, so commas in the text survive.
    readNode<std::string>(dataDirectory, entry, false, [](std::string const& line) { return line; }, tree);
  }
}

}  // namespace

void CSVInterface::load(std::string const& directory, CoreNodeTree& tree) {
  // Cleared before the path is checked, so a failed load does not leave the description of an
  // earlier directory behind.
  structure.clear();
  namespace fs = boost::filesystem;
  // The overloads with an error code answer false where the others would throw, so an unreadable
  // path ends in the exception below.
  boost::system::error_code ec;
  std::string description;
  std::string dataDirectory;
  if (fs::is_directory(directory, ec) && fs::exists(directory + "/struct.xml", ec)) {
    description = directory + "/struct.xml";
    dataDirectory = directory;
  } else if (fs::is_regular_file(directory, ec) && boost::algorithm::ends_with(directory, ".xml")) {
    // A description named directly: its data files lie beside it.
    description = directory;
    dataDirectory = fs::path(directory).parent_path().string();
    if (dataDirectory.empty()) {
      // A bare file name such as "a.xml" has an empty parent path; without this the data files
      // would be sought under "/".
      dataDirectory = ".";
    }
  } else {
    BOOST_THROW_EXCEPTION(Exception("enter correct path to directory!!!"));
  }
  // A document that is no XML, nests too deeply or lacks an element an entry
  // needs fails the load with our error; the nodes read before it stay in the tree.
  try {
    structure = utils::filesystem::readXml(description, pt::xml_parser::trim_whitespace);
    // Two levels are walked: the children of "root" are the sub-directories, whatever their names,
    // and the nodes lie inside them.
    for (auto const& [name, child] : structure.get_child("root")) {
      for (auto const& [childName, element] : child) {
        if (childName == "node") {
          readEntry(dataDirectory, element, tree);
        }
      }
    }
  } catch (pt::ptree_error const& e) {
    BOOST_THROW_EXCEPTION(Exception("Failed to read '" + description + "': " + e.what()));
  }
}

}  // namespace tolva
