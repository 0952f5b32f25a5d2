/*
 * Turns text into a numeric device serial and back. Text and path constructors both pass through
 * parseSerial, which chooses between the prefixed and the digits-only form, so the object keeps a
 * number and not the spelling it was given. The text form is derived from that number on demand
 * and kept in text_, which printing, streaming and the lower-case form reuse.
 */
#include "device/device_serial.h"

#include <istream>
#include <locale>
#include <ostream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "device/path_tokens.h"

namespace tolva {

namespace {

std::string const& deviceSerialPrefix = neverDestroyed<std::string>("DEV");

std::string makeInvalidSerialMsg(const std::string& text) {
  return "Invalid device serial supplied ('" + text + "').";
}

void checkNumbersOnlySerial(const std::string& text) {
  if (text.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Empty device serial supplied."));
  }
  const std::locale loc;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128 || !std::isdigit(c, loc)) {
      BOOST_THROW_EXCEPTION(Exception(makeInvalidSerialMsg(text)));
    }
  }
}

// Digits only; an oversized number fails with the conversion's own error.
DeviceSerial::SerialNumber extractFromNumbers(const std::string& text) {
  // The check has to come first: lexical_cast to an unsigned type accepts a minus sign, so "-1"
  // would otherwise become 4294967295.
  checkNumbersOnlySerial(text);
  return boost::lexical_cast<DeviceSerial::SerialNumber>(text);
}

DeviceSerial::SerialNumber extractFromDevPlusNumbers(const std::string& text) {
  try {
    // For "DEV" alone the remainder is empty; the handler replaces the error about the remainder
    // with one quoting the whole text.
    return extractFromNumbers(text.substr(deviceSerialPrefix.size()));
  } catch (const Exception&) {
    BOOST_THROW_EXCEPTION(Exception(makeInvalidSerialMsg(text)));
  }
}

DeviceSerial::SerialNumber parseSerial(const std::string& text) {
  if (boost::algorithm::istarts_with(text, deviceSerialPrefix, std::locale())) {
    return extractFromDevPlusNumbers(text);
  }
  return extractFromNumbers(text);
}

}  // namespace

DeviceSerial::DeviceSerial(const std::string& text) : number_(parseSerial(text)) {}

DeviceSerial DeviceSerial::fromPath(std::string_view path) {
  const auto tokens = tokenizePath(path);
  if (tokens.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Can't extract device serial from path " + std::string(path)));
  }
  return DeviceSerial(std::string(tokens.front()));
}

std::string DeviceSerial::toString() const {
  // Built text starts with the prefix, so an empty text_ can only mean that it has not been built
  // yet.
  if (text_.empty()) {
    text_ = deviceSerialPrefix + std::to_string(number_);
  }
  return text_;
}

std::string DeviceSerial::toStringLowerCase() const { return boost::algorithm::to_lower_copy(toString(), std::locale()); }

void DeviceSerial::print(std::ostream& out) const { out << toString(); }

void DeviceSerial::swap(DeviceSerial& other) noexcept {
  std::swap(number_, other.number_);
  // The cached text must travel with its number, or toString() would return the other serial's
  // name.
  text_.swap(other.text_);
}

std::string toString(const DeviceSerial& serial) { return serial.toString(); }

std::ostream& operator<<(std::ostream& out, const DeviceSerial& serial) {
  serial.print(out);
  return out;
}

std::istream& operator>>(std::istream& in, DeviceSerial& serial) {
  std::string word;
  in >> word;
  // If no word could be read, word is empty and this constructor throws.
  DeviceSerial parsed(word);
  serial.swap(parsed);
  return in;
}

}  // namespace tolva
