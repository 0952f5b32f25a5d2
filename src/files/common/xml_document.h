#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/utils/filesystem/xml_reading.h"

// Reading the XML files of saves (settings files, CSV structure documents)
// safely (parseXml and readXml of xml_reading.h, and the reader below), and
// telling what an XML file cannot carry before it is written.

namespace tolva {

// The document of an XML text as parseXml reads it, except that the child
// elements named `skipped` of the first top-level element named `parent` are
// left out: a reader that would drop them at once never builds them. The whole
// text is checked and parsed all the same, so that any text parseXml refuses
// is refused alike, with the same error.
boost::property_tree::ptree parseXmlWithout(std::string text, std::string const& source, int flags,
                                            std::string_view parent, std::string_view skipped);

// The file read whole and parsed as parseXmlWithout does; failures as readXml's.
boost::property_tree::ptree readXmlFileWithout(boost::filesystem::path const& file, int flags,
                                               std::string_view parent, std::string_view skipped);

// Why the text cannot stand in an XML 1.0 document encoded in UTF-8 (bytes
// that are no UTF-8, or a character outside XML's characters, such as most
// control characters); empty when it can.
std::string xmlTextFault(std::string_view text);

// Why the text cannot be the name of an element or attribute; empty when it can.
std::string xmlNameFault(std::string_view name);

// Why the document cannot be written as an XML file that other parsers read and
// that reads back as it is (a name or text of the faults above, a comment that
// holds "--", elements nested deeper than kMaxXmlNesting), naming the element
// ("settings/head/version"); empty when it can.
std::string xmlDocumentFault(boost::property_tree::ptree const& document);

}  // namespace tolva
