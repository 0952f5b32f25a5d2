/*
 * Normalises node paths to the part below the device and translates between paths and indexes.
 * Each make builds a RelativePath from index text, and the match beside it reads the digit back
 * through doMatch, which compares the whole path with a fixed pattern. getDemodulatorIndex does
 * the same for a full device path.
 */
#include "modules/sweeper/relative_path.h"

#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"

namespace tolva {

RelativePath::RelativePath(std::string path) {
  // Removes one trailing slash, so that "oscs/0/freq/" and "oscs/0/freq" compare equal. A lone "/"
  // becomes empty here, hence the empty() test before front() below.
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  if (isAbsolutePath(path)) {
    path_ = getRelativePath(path);
  } else if (!path.empty() && path.front() == '/') {
    path_ = path.substr(1);
  } else {
    path_ = std::move(path);
  }
}

namespace {

std::optional<uint32_t> doMatch(RelativePath const& path, Regex const& expression, int group) {
  boost::smatch match;
  if (!boost::regex_match(path.toString(), match, expression) || !match[group].matched) {
    return std::nullopt;
  }
  // The patterns passed in capture exactly one digit, so the conversion yields 0 to 9 and cannot
  // fail on the text.
  return boost::lexical_cast<uint32_t>(match[group].str());
}

}  // namespace

namespace detail {

std::optional<uint64_t> getDemodulatorIndex(NodePath const& path) {
  static Regex const& demodSample =
      neverDestroyed<Regex>(R"((\/dev[0-9]+\/demods\/([0-9])\/)sample$)", Regex::perl | Regex::icase);
  boost::smatch match;
  if (!boost::regex_match(path.string(), match, demodSample) || !match[1].matched || !match[2].matched) {
    return std::nullopt;
  }
  return boost::lexical_cast<uint64_t>(match[2].str());
}

}  // namespace detail

RelativePath OscillatorFrequencyPath::make(std::string const& index) {
  return RelativePath("oscs/" + index + "/freq");
}

std::optional<uint32_t> OscillatorFrequencyPath::match(RelativePath const& path) {
  static Regex const& expression = neverDestroyed<Regex>("oscs/([0-9])/freq", Regex::perl | Regex::icase);
  return doMatch(path, expression, 1);
}

RelativePath CenterFrequencyPath::make(std::string const& index) {
  return RelativePath("synthesizers/" + index + "/centerfreq");
}

std::optional<uint32_t> CenterFrequencyPath::match(RelativePath const& path) {
  static Regex const& expression = neverDestroyed<Regex>("synthesizers/([0-9])/centerfreq", Regex::perl);
  return doMatch(path, expression, 1);
}

RelativePath RfModePath::make(Signal signal, std::string const& index) {
  switch (signal) {
    case Input:
      return RelativePath("sigins/" + index + "/rfpath");
    case Output:
      return RelativePath("sigouts/" + index + "/rfpath");
  }
  // Reached when an integer outside the enumerators was cast to Signal, as the switch has no
  // default.
  BOOST_THROW_EXCEPTION(Exception("Unknown RF mode signal."));
}

std::optional<uint32_t> RfModePath::match(RelativePath const& path) {
  static Regex const& expression = neverDestroyed<Regex>("(sigins|sigouts)/([0-9])/rfpath", Regex::perl);
  // Group 1 is the side, so the index is group 2: "sigouts/1/rfpath" gives 1.
  return doMatch(path, expression, 2);
}

}  // namespace tolva
