#include "files/csv/csv_interface.h"

#include <ctime>
#include <locale>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/filesystem/file_replacement.h"
#include "files/common/naming.h"
#include "files/common/text_format.h"
#include "files/csv/csv_node_visitor.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

// Local time now as 2024-Mar-05 14:07:09, the same whatever the global locale.
std::string localDate() {
  static constexpr char const* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm const local = toLocalTime(std::time(nullptr));
  return fmt::format("{:04d}-{}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, kMonths[local.tm_mon],
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Refuses a separator that the values of a line cannot be told apart by: an
// empty one, one with a line end or a double quote (which open and end quoted
// texts), and one made only of characters that a number written in `locale`
// can hold (digits, signs, exponents, "nan", "inf", the decimal point and the
// digit grouping character).
void checkSeparator(std::string const& separator, std::locale const& locale) {
  auto refuse = [&](char const* why) {
    BOOST_THROW_EXCEPTION(Exception("The CSV separator '" + separator + "' " + why + "."));
  };
  if (separator.empty()) refuse("is empty: the values of a line would run together");
  if (separator.find_first_of("\r\n\"") != std::string::npos) {
    refuse("holds a line end or a double quote, which CSV readers take for the end of a line or a quoted text");
  }
  auto const& numbers = std::use_facet<std::numpunct<char>>(locale);
  std::string numberCharacters = "0123456789+-.eEnNaAiIfF";
  numberCharacters += numbers.decimal_point();
  if (!numbers.grouping().empty()) numberCharacters += numbers.thousands_sep();
  if (separator.find_first_not_of(numberCharacters) == std::string::npos) {
    refuse("is made of characters that numbers are written with: it cannot be told apart from them");
  }
}

}  // namespace

CSVInterface::CSVInterface(std::string directory, std::string baseName, std::uint64_t directoryCounter,
                           std::uint64_t chunkOffset, std::string separator, bool overwrite)
    : directory(std::move(directory)), baseName(std::move(baseName)), directoryCounter(directoryCounter),
      chunkOffset(chunkOffset), separator(std::move(separator)), overwrite(overwrite) {}

void CSVInterface::addQXHeader() {
  structure.put("root.header.version", "1");
  structure.put("root.header.date", localDate());
  structure.put("root.header.sessionID", "sessionID");
  structure.put("root.header.author", author);
  structure.put("root.header.description", description);
}

std::uint64_t CSVInterface::save(CoreNodeTree const& tree, std::string const& locale) {
  // Before anything is written; an unknown locale name throws here as in CSVFile::setLocale.
  checkSeparator(separator, std::locale(locale.c_str()));
  addQXHeader();
  std::uint64_t largest = 0;
  for (auto const& [path, node] : tree) {
    auto& file = files[path];
    if (!file) {
      file = std::make_shared<CSVFile>(path, directory, baseName, structure);
    }
    file->separator = separator;
    file->setLocale(locale);
    file->truncateOnOpen = overwrite;
    CSVNodeVisitor visitor(directory, file);
    file->setDirectoryCounter(directoryCounter);
    file->incrementChunkCount(chunkOffset);
    if (node) {
      visitor.write(*node);
      largest = std::max<std::uint64_t>(largest, node->size());
    }
  }
  return largest;
}

void CSVInterface::closeStructureXML() {
  writeStructureXML(directory + "/" + makeSubDirectoryName(baseName, directoryCounter));
  for (auto& [path, file] : files) {
    file->resetChunks();
    file->resetByteCounter();
  }
  structure.clear();
  addQXHeader();
}

void CSVInterface::closeFiles() {
  for (auto& [path, file] : files) {
    file->close();
    file->closeHeader();
  }
}

void CSVInterface::writeStructureXML(std::string const& path) {
  boost::system::error_code ec;
  auto const status = boost::filesystem::status(path, ec);
  if (ec || !boost::filesystem::exists(status)) {
    TOLVA_LOG(error) << "Directory to write structure.xml does not exist: " << path;
    return;
  }
  std::ostringstream text;
  pt::write_xml(text, structure, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  // Rewritten after every save of the directory: a failed write keeps the one before.
  utils::filesystem::replaceFile(path + "/structure.xml", text.str());
}

std::uint64_t CSVInterface::getBytesSaved() const {
  std::uint64_t total = 0;
  for (auto const& [path, file] : files) {
    total += file->getBytesSaved();
  }
  return total;
}

}  // namespace tolva
