/*
 * Turns a text file of numbers into the samples, marker bits and channel count of a waveform.
 * `fill` asks the cache first; on a miss `getLineVector` reads the whole file, settles the layout
 * and the channel count and returns the data lines, which `fill` then places by layout. The layout
 * settings travel between the two in the waveform's file record, so `getLineVector` must run
 * before samples are sized or written. Samples are stored interleaved, one value per channel for
 * each time. Failures leave as a `CsvException`, and a file is cached only after it was read
 * completely.
 */
#include "wavl/waveforms/csv_parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>

#include <boost/throw_exception.hpp>

#include "base/utils/never_destroyed.h"
#include "wavl/common/error_messages.h"
#include "wavl/common/sample_words.h"

namespace tolva {

namespace {

// The space separates values only in plain files. A time header such as "% Time (s);A;B" has
// spaces inside its first column and must still split into three.
std::string const& kPlainSeparators = neverDestroyed<std::string>(",; \t");
std::string const& kTimeSeparators = neverDestroyed<std::string>(",;\t");

bool isCsvSeparator(char c) {
  static std::string const& sep = neverDestroyed<std::string>(kPlainSeparators);
  return sep.find(c) != std::string::npos;
}

[[noreturn]] void fail(ErrorMessageT number, std::string const& name) {
  BOOST_THROW_EXCEPTION(CsvException(ErrorMessages::format(number, name)));
}
[[noreturn]] void fail(ErrorMessageT number, std::string const& name, std::size_t line) {
  BOOST_THROW_EXCEPTION(CsvException(ErrorMessages::format(number, name, line)));
}

// Runs of separators yield no empty tokens: "1,,2" gives "1" and "2", and a leading separator
// gives nothing.
std::vector<std::string> tokenize(std::string const& text, std::string const& separators) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t const end = text.find_first_of(separators, start);
    if (end != start) tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return tokens;
}

// Bytes from 0x80 up never count as space, so parts of multibyte characters are not trimmed,
// whatever the global locale says.
bool isSpace(char c) {
  auto const u = static_cast<unsigned char>(c);
  return u < 0x80 && std::isspace(c, std::locale());
}

// Also removes the carriage return that `getline` leaves on lines ending in CR LF. Text of nothing
// but spaces becomes empty.
std::string trim(std::string const& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A double from the start of `text`; message 36 when there is none, 37 when
// it is outside the double range.
double toDouble(std::string const& text, std::string const& name, std::size_t line) {
  char const* start = text.c_str();
  char* end = nullptr;
  // `strtod` sets `errno` on a range error but does not clear it, so an older error would
  // otherwise be taken for one of this value.
  errno = 0;
  double const value = std::strtod(start, &end);
  if (end == start) fail(ErrorMessageT::CsvNonNumericValue, name, line);
  // The test for infinity singles out overflow: 1e999 is refused, while a value too small for a
  // double passes as 0 or a tiny number.
  if (errno == ERANGE && std::isinf(value)) fail(ErrorMessageT::CsvValueOutOfRange, name, line);
  return value;
}

// Columns of a plain line: one more than its runs of separators, a run at
// the very end not counted.
std::size_t countColumns(std::string const& data) {
  // Starts at 1 because n values have n - 1 runs between them: "1, 2;3" has two runs and so three
  // columns.
  std::size_t columns = 1;
  bool inRun = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (isCsvSeparator(data[i])) {
      if (!inRun && i + 1 != data.size()) ++columns;
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return columns;
}

// Needs `channels` to be set already. The marker bits start at 0 because `setSampleFromString` ORs
// each sample's markers into them.
void resetSamples(Waveform& waveform, std::size_t entries) {
  Signal& s = waveform.signal;
  s.data.assign(entries, 0.0);
  s.marker.assign(entries, 0);
  s.markerBits.assign(s.channels, 0);
  s.reserveOnly = false;
  s.length = s.channels == 0 ? 0 : entries / s.channels;
}

}  // namespace

std::vector<std::string> CsvParser::getLineVector(Waveform& waveform) {
  auto& file = *waveform.file;
  std::ifstream in(file.name);
  if (!in) fail(ErrorMessageT::CsvFileEmpty, file.name);

  std::vector<std::string> lines;
  std::size_t columns = 0;
  std::size_t lineNumber = 0;
  // Starts positive so that the first negative time already counts a channel. Times -1, 0, 1, -1,
  // 0, 1 count two: one at the first line and one at the drop from 1 to -1.
  double previousTime = 1.0;
  for (std::string raw; std::getline(in, raw);) {
    ++lineNumber;
    std::string const line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '%') {
      if (file.layout != 1 && line.find("% Time (s)") != std::string::npos) {
        auto const tokens = tokenize(line, kTimeSeparators);
        // Time plus at least two more columns means a column per channel, so three tokens give 2
        // channels. With fewer tokens the channels follow one another, and the times below count
        // them.
        if (tokens.size() > 2) {
          file.layout = 2;
          columns = tokens.size() - 1;
        } else {
          file.layout = 1;
        }
      }
      continue;
    }
    std::string const data = line.substr(0, line.find('%'));
    lines.push_back(data);
    if (file.layout == 0) {
      if (columns == 0) columns = countColumns(data);
      // One value with a point or an exponent turns the whole file to floating point, which works
      // because samples are converted only after all lines were read. Lines starting with 0x are
      // exempt, since e is also a hex digit: 0x3e8 stays an integer.
      if (file.integerValues == 1 && data.rfind("0x", 0) != 0 &&
          data.find_first_of(".e") != std::string::npos) {
        file.integerValues = 0;
      }
    } else if (file.layout == 1) {
      double const time = toDouble(data.substr(0, data.find_first_of(kTimeSeparators)), file.name, lineNumber);
      if (time < 0 && previousTime > 0) ++columns;
      previousTime = time;
    }
  }
  if (lines.empty()) fail(ErrorMessageT::CsvFileEmpty, file.name);

  std::size_t count = columns;
  file.columnLayout = 1;
  // Fewer lines than columns means a line per channel: 2 lines of 1000 values are 2 channels,
  // while 1000 lines of 2 values are 2 channels in columns. A square file is read by columns.
  if (lines.size() < columns) {
    count = lines.size();
    file.columnLayout = 0;
  }
  // A channel count that does not fit the record, or none at all, leaves
  // nothing to place the values by.
  if (count == 0 || count > std::numeric_limits<std::uint16_t>::max())
    fail(ErrorMessageT::CsvInconsistentChannels, file.name);
  Signal& s = waveform.signal;
  s.channels = static_cast<std::uint16_t>(count);
  // Added channels take over the marker bits of the last known one.
  std::uint8_t const last = s.markerBits.empty() ? 0 : s.markerBits.back();
  s.markerBits.resize(count, last);
  s.length = s.data.size() / count;
  return lines;
}

void CsvParser::setSampleFromString(std::string const& text, Waveform& waveform, AwgDeviceType type, std::size_t row,
                                    std::size_t column) {
  auto const& name = waveform.file->name;
  Signal& s = waveform.signal;
  double sample = 0.0;
  std::uint8_t markerBits = 0;
  if (waveform.file->integerValues == 0) {
    sample = toDouble(text, name, row);
  } else {
    char const* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8 and 10 is ten.
    long long const word = std::strtoll(start, &end, 0);
    if (end == start) fail(ErrorMessageT::CsvNonNumericValue, name, row);
    bool const narrow = type == AwgDeviceType{1} || type == AwgDeviceType{4};
    long long const limit = narrow ? 0xFFFF : 0x3FFFF;
    if (errno == ERANGE || word < 0 || word > limit) fail(ErrorMessageT::CsvValueOutOfRange, name, row);
    auto const bits = static_cast<std::uint32_t>(word);
    sample = narrow ? util::wave::awg2double(static_cast<std::uint16_t>(bits)) : util::wave::awg2double16(bits);
    markerBits = util::wave::awg2marker(static_cast<std::uint16_t>(bits));
  }
  std::size_t const i = row * s.channels + column;
  // The column needs its own test: with 2 channels, row 0 and column 2 would give entry 2, which
  // belongs to row 1.
  if (column >= s.channels || i >= s.data.size() || i >= s.marker.size())
    fail(ErrorMessageT::CsvInconsistentChannels, name);
  s.data[i] = sample;
  s.marker[i] = markerBits;
  if (!s.markerBits.empty()) s.markerBits[i % s.markerBits.size()] |= markerBits;
}

void CsvParser::fill(Waveform& waveform, AwgDeviceType type) {
  if (!waveform.file) {
    BOOST_THROW_EXCEPTION(CsvException(ErrorMessages::messages.at(ErrorMessageT::WaveformNameNotFound)));
  }
  auto& file = *waveform.file;
  Signal& s = waveform.signal;
  if (cache_) {
    if (file.hash.empty()) file.hash = cache_->getHash(file.name);
    auto cached = cache_->getCachedFile(file.hash);
    // Empty data stands for a miss. On a hit the file is not parsed, and the channel count follows
    // from the number of marker entries.
    if (!cached.data.empty()) {
      s.markerBits = std::move(cached.markerBits);
      s.data = std::move(cached.data);
      s.marker = std::move(cached.marker);
      s.reserveOnly = false;
      s.channels = static_cast<std::uint16_t>(s.markerBits.size());
      s.length = s.data.size() / s.channels;
      return;
    }
  }
  auto const lines = getLineVector(waveform);
  std::size_t const channels = s.channels;

  if (file.layout == 0 && file.columnLayout == 1) {
    resetSamples(waveform, lines.size() * channels);
    for (std::size_t j = 0; j < lines.size(); ++j) {
      auto const tokens = tokenize(lines[j], kPlainSeparators);
      if (tokens.size() != channels) fail(ErrorMessageT::CsvInconsistentChannels, file.name);
      for (std::size_t k = 0; k < tokens.size(); ++k) setSampleFromString(tokens[k], waveform, type, j, k);
    }
  } else if (file.layout == 0) {
    std::size_t samples = 0;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      auto const tokens = tokenize(lines[j], kPlainSeparators);
      if (j == 0) {
        // The line's columns were counted to choose this layout; a line
        // whose values do not match that count (a leading separator) is not
        // a line of samples that can be trusted.
        if (tokens.size() != countColumns(lines[0])) fail(ErrorMessageT::CsvInconsistentChannels, file.name);
        samples = tokens.size();
        resetSamples(waveform, samples * channels);
      }
      if (tokens.size() != samples) fail(ErrorMessageT::CsvInconsistentChannels, file.name);
      // Row and column are swapped against the branch above: the token is the time and the line is
      // the channel.
      for (std::size_t k = 0; k < tokens.size(); ++k) setSampleFromString(tokens[k], waveform, type, k, j);
    }
  } else if (file.layout == 2) {
    resetSamples(waveform, lines.size() * channels);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto const tokens = tokenize(lines[i], kTimeSeparators);
      // More values than channels would spill into the next sample.
      if (tokens.size() > channels + 1) fail(ErrorMessageT::CsvInconsistentChannels, file.name);
      // Token 0 is the time and is skipped. With 3 channels, token 2 of the second line goes to
      // entry 1 * 3 + 2 - 1 = 4.
      for (std::size_t t = 1; t < tokens.size(); ++t) {
        s.data[i * channels + t - 1] = toDouble(tokens[t], file.name, i + 1);
      }
    }
  } else {
    resetSamples(waveform, lines.size());
    std::size_t channel = 0, offset = 0;
    // Starts negative, unlike in `getLineVector`, so that the first line stays on channel 0.
    double previousTime = -1.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto const& data = lines[i];
      std::size_t const cut = data.find_first_of(kTimeSeparators);
      std::string const timeText = cut == std::string::npos ? data : data.substr(0, cut);
      std::string const valueText = cut == std::string::npos ? data : trim(data.substr(cut + 1));
      double const value = toDouble(valueText, file.name, i + 1);
      double const time = toDouble(timeText, file.name, i + 1);
      if (time < 0 && previousTime > 0) {
        ++channel;
        offset = 0;
      }
      // Channels of unequal length, or a first time that is not negative,
      // would place values outside the samples or on a missing channel.
      if (channel >= channels || offset + channel >= s.data.size())
        fail(ErrorMessageT::CsvInconsistentChannels, file.name);
      s.data[offset + channel] = value;
      // Steps over the other channels: with 2 channels and 6 lines the first three values go to
      // entries 0, 2 and 4, the rest to 1, 3 and 5.
      offset += channels;
      previousTime = time;
    }
    // The last channel must fill the samples to the end: a shorter one (or a
    // channel missing) leaves the channels of unequal length too.
    if (channel + 1 != channels || offset != s.data.size()) fail(ErrorMessageT::CsvInconsistentChannels, file.name);
  }
  if (cache_) {
    cache_->cacheFile(file.name, file.hash, s.channels, s.markerBits, waveform.playConfig, s.data, s.marker);
  }
}

}  // namespace tolva
