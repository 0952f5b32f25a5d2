/*
 * Turns samples, waves and vector records into lines of separated text and spreads them over
 * numbered files. writeData() is the entry for one value: it starts the next file if the current
 * one is full, writes a column line when rowCount is 0, then formats the value into text_. Text
 * leaves memory through writeBlock(), either while a long value is being formatted, at endValue(),
 * or on a flush. rowCount and currentFileBytes drive the change of file, so a line that is written
 * must be counted, and endValue() has to follow each value. openData() must come before the first
 * value, because it empties text_.
 */
#include "files/csv/csv_file.h"

#include <complex>
#include <cstring>
#include <type_traits>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "files/common/naming.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {


// The separator is taken as a set of characters, not as one string. With "; " a text such as "a b"
// is quoted for its space alone, although it does not hold the whole separator.
bool needsQuotes(std::string_view text, std::string const& separator) {
  for (char c : text) {
    if (c == '"' || c == '\r' || c == '\n' || separator.find(c) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The property tree is kept by reference, so it must outlive this object. The first file name
// joins the list here; later ones are added when a file fills up.
CSVFile::CSVFile(std::string nodePath, std::string directory, std::string name, pt::ptree& structure)
    : SaveFileBase(nodePath, directory, name, "csv"), structure(structure) {
  truncateOnOpen = true;
  addFilename();
  stream.imbue(locale);
  headerStream.imbue(locale);
}

// Closing has to happen here and not in the base destructor: by then text_ is gone and a virtual
// call no longer reaches writePending() of this class. Each close has its own try block, so a
// failing data file does not keep the header file from being closed, and no std::exception leaves
// the destructor, which would end the program.
CSVFile::~CSVFile() {
  // The data file first, while this writer can still hand over its text.
  try {
    close();
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << e.what();
  }
  try {
    closeHeader();
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << e.what();
  }
}

void CSVFile::setLocale(std::string const& name) {
  if (locale.name() == name) {
    return;
  }
  // Built before any member changes: an unknown name throws here and leaves the locale, both
  // streams and text_ as they were.
  std::locale const next(name.c_str());
  locale = next;
  stream.imbue(locale);
  headerStream.imbue(locale);
  // The formatter has its own locale and must change along with the streams, or data lines and
  // header lines would write numbers differently.
  text_.setLocale(locale);
}

void CSVFile::openHeader() {
  if (headerStream.is_open()) {
    return;
  }
  // The path is stored at opening, so later write and close errors name the file that was really
  // opened.
  headerPath_ = fullFileName(kHeaderSuffix);
  headerStream.clear();
  headerStream.open(headerPath_, truncateOnOpen ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
  if (!headerStream.is_open()) {
    headerStream.clear();
    BOOST_THROW_EXCEPTION(Exception("Could not open file '" + headerPath_ + "' for writing."));
  }
}

void CSVFile::checkHeaderStream() {
  if (!headerStream) {
    failStream(headerStream, headerPath_, "Failed to write to");
  }
}

// Does nothing when the header file is not open, so the change of file, CSVInterface::closeFiles()
// and the destructor may each call it in turn.
void CSVFile::closeHeader() {
  if (!headerStream.is_open()) {
    return;
  }
  // Flushing first brings out a failed write while the stream is still open, so that it is
  // reported as a write error and not as a failed close.
  headerStream.flush();
  checkHeaderStream();
  headerStream.close();
  if (!headerStream) {
    headerStream.clear();
    BOOST_THROW_EXCEPTION(Exception("Failed to close file '" + headerPath_ + "'."));
  }
}

void CSVFile::openData() {
  if (isOpen()) {
    return;
  }
  open(false);
  // An appended file already has content. Its length becomes the starting count, so the size limit
  // covers the whole file and not just the text added now.
  auto const position = stream.tellp();
  if (!stream || position < 0) {
    failStream(stream, openPath(), "Failed to write to");
  }
  textPosition_ = static_cast<std::uint64_t>(position);
  // Drops text formatted before the file was opened, which textPosition_ would not account for.
  text_.clear();
}

void CSVFile::endValue() {
  if (!isOpen()) {
    return;
  }
  if (text_.size() >= kBlockBytes) {
    writeBlock();
  }
  // The sum does not depend on whether a block has just gone out. With 300,000 bytes formatted
  // from position 0, it is 0 + 300,000 before writeBlock() and 300,000 + 0 after it.
  currentFileBytes = textPosition_ + text_.size();
}

void CSVFile::writePending() {
  writeBlock();
  // Writers of many nodes hold one file each: only the one writing keeps a block.
  text_.release();
}

// Moves the bytes of text_ to the stream and advances textPosition_ by the same number, which
// keeps their sum unchanged. With no file open, the text stays in memory.
void CSVFile::writeBlock() {
  if (text_.empty() || !isOpen()) {
    return;
  }
  std::string_view const block = text_.view();
  stream.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!stream) {
    // The text is dropped before the error is reported; otherwise a later close or flush would try
    // to write the same block again.
    text_.clear();
    failStream(stream, openPath(), "Failed to write to");
  }
  textPosition_ += block.size();
  text_.clear();
}

void CSVFile::flush() {
  // The stream knows nothing of the text in text_, so that text has to be handed over before the
  // stream is flushed.
  writePending();
  stream.flush();
}

void CSVFile::addFilename() {
  filenames += fileName("");
  filenames += ' ';
}

void CSVFile::incrementStreamOnLimit() {
  // rowCount includes the column line. A file of exactly 209,715,200 bytes still takes one more
  // value. The test runs once per value, so the lines of a wave stay together: a PWA wave begun at
  // 1,048,574 lines ends the file at 1,048,579.
  if (rowCount < maxRows && currentFileBytes <= maxBytes) {
    return;
  }
  // openHeader() returns at once while the stream is open, so without this the old header file
  // would go on receiving the lines that belong to the next data file.
  closeHeader();
  newFile = true;
  incrementStream();
  openData();
  // Must follow incrementStream(), so that the list receives the name that holds after the step.
  addFilename();
}

void CSVFile::addChunkSize(std::uint64_t n) { chunkSizes += fmt::format("{} ", n); }

std::string CSVFile::trimFilenames() const { return boost::algorithm::trim_right_copy(filenames); }

std::string CSVFile::trimChunkSizes() const { return boost::algorithm::trim_right_copy(chunkSizes); }

void CSVFile::resetChunks() {
  chunkCountAtReset = chunkCount;
  chunkSizes.clear();
}

// ---- values ----

template <class Out>
void CSVFile::put(Out& out, Text value) {
  // Doubling the inner quotes lets a reader restore the text: say "hi" becomes "say ""hi""" in the
  // file.
  if (!needsQuotes(value.text, separator)) {
    out << value.text;
    return;
  }
  out << '"';
  for (char c : value.text) {
    if (c == '"') {
      out << '"';
    }
    out << c;
  }
  out << '"';
}

void CSVFile::put(CSVText& out, Precise value) { out.putDouble(value.value, value.digits); }

// Takes the values that are neither Text nor Precise, whose own overloads match better. One-byte
// integers are widened so that they appear as numbers: 65 gives 65 and not the letter A. The step
// through unsigned char makes them non-negative, so a signed -1 gives 255.
template <class Out, class V>
void CSVFile::put(Out& out, V const& value) {
  if constexpr (std::is_enum_v<V>) {
    out << static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V> && sizeof(V) == 1) {
    out << static_cast<unsigned>(static_cast<unsigned char>(value));
  } else {
    out << value;
  }
}

// The separator goes before each value, so a line has none at its end. The fold runs from left to
// right, which makes the argument order the column order: chunk 3 with the single value 7 gives
// "3; 7".
template <class... Values>
void CSVFile::writeRow(Values const&... values) {
  text_ << chunkCount;
  ((text_ << separator, put(text_, values)), ...);
  text_ << '\n';
}

// Names are written as given, without the quoting of put(), so they must not hold a separator
// character, a quote or a line end.
template <class... Names>
void CSVFile::writeColumns(Names const&... names) {
  text_ << "chunk";
  ((text_ << separator << names), ...);
  text_ << '\n';
}

// Waves and vector records check the limit, write their column line and count their lines
// themselves; for the row types this is done here. Code that calls write() directly for a row type
// has to do all three. The byte count does not move here, only in endValue().
template <class T>
void CSVFile::writeData(T const& value, bool timestamped) {
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    if (timestamped) {
      write(value);
    } else {
      writeOld(value);
    }
  } else if constexpr (std::is_same_v<T, CorePwaWave> || std::is_same_v<T, CoreSweeperWave> ||
                       std::is_same_v<T, CoreSpectrumWave> || std::is_same_v<T, CoreAdvisorWave> ||
                       std::is_same_v<T, CoreVectorData>) {
    write(value);
  } else {
    incrementStreamOnLimit();
    if (rowCount == 0) {
      writeFileHeader(value);
      ++rowCount;
    }
    write(value);
    ++rowCount;
  }
}

// ---- row types ----

void CSVFile::writeFileHeader(CoreDemodSample const&) {
  // These names must keep the number and order of the values that the matching write() passes to
  // writeRow(); nothing checks that the two agree.
  writeColumns("timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1");
}
void CSVFile::writeFileHeader(CoreAuxInSample const&) { writeColumns("timestamp", "ch0", "ch1"); }
void CSVFile::writeFileHeader(CoreDioSample const&) { writeColumns("timestamp", "bits"); }
void CSVFile::writeFileHeader(CoreDouble const&) { writeColumns("timestamp", "value"); }
void CSVFile::writeFileHeader(CoreInteger const&) { writeColumns("timestamp", "value"); }
void CSVFile::writeFileHeader(CoreComplex const&) { writeColumns("timestamp", "real", "imag"); }
void CSVFile::writeFileHeader(std::uint64_t const&) { writeColumns("value"); }
void CSVFile::writeFileHeader(CoreString const&) { writeColumns("timestamp", "value"); }
void CSVFile::writeFileHeader(std::string const&) { writeColumns("value"); }
void CSVFile::writeFileHeader(CoreTreeChange const&) { writeColumns("timestamp", "action", "name"); }
void CSVFile::writeFileHeader(CoreAsyncReply const&) {
  writeColumns("timestamp", "sampletimestamp", "command", "resultcode", "tag");
}
void CSVFile::writeFileHeader(CoreImpedanceSample const&) {
  writeColumns("timestamp", "realz", "imagz", "freq", "phase", "flags", "trigger", "param0", "param1", "drive",
               "bias");
}
void CSVFile::writeFileHeader(CoreCounterSample const&) { writeColumns("timestamp", "counter", "trigger"); }
void CSVFile::writeFileHeader(CoreTriggerSample const&) {
  writeColumns("timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio", "sequenceIndex");
}

void CSVFile::write(CoreDemodSample const& s) {
  writeRow(s.timestamp, s.x, s.y, Precise{s.frequency, 14}, s.phase, s.dio, s.trigger, s.auxin0, s.auxin1);
}
void CSVFile::write(CoreAuxInSample const& s) { writeRow(s.timestamp, s.ch0, s.ch1); }
void CSVFile::write(CoreDioSample const& s) { writeRow(s.timestamp, s.bits); }
void CSVFile::write(CoreDouble const& s) { writeRow(s.timestamp, s.value); }
void CSVFile::write(CoreInteger const& s) { writeRow(s.timestamp, s.value); }
void CSVFile::write(CoreComplex const& s) { writeRow(s.timestamp, s.real, s.imag); }
void CSVFile::write(std::uint64_t const& s) { writeRow(s); }
// A bare string would match the general put() and go out unquoted; wrapping it in Text selects the
// overload that quotes.
void CSVFile::write(CoreString const& s) { writeRow(s.timestamp, Text{s.value}); }
void CSVFile::write(std::string const& s) { writeRow(Text{s}); }
void CSVFile::write(CoreTreeChange const& s) { writeRow(s.timestamp, s.action, Text{s.name}); }
void CSVFile::write(CoreAsyncReply const& s) {
  writeRow(s.timestamp, s.sampletimestamp, static_cast<std::uint16_t>(s.command),
           static_cast<std::int32_t>(s.resultcode), s.tag);
}
void CSVFile::write(CoreImpedanceSample const& s) {
  writeRow(s.timestamp, s.realz, s.imagz, Precise{s.frequency, 14}, s.phase, s.flags, s.trigger, s.param0, s.param1,
           s.drive, s.bias);
}
void CSVFile::write(CoreCounterSample const& s) { writeRow(s.timestamp, s.counter, s.trigger); }
void CSVFile::write(CoreTriggerSample const& s) {
  writeRow(s.timestamp, s.sampletick, s.trigger, s.missedtriggers, s.awgtrigger, s.dio, s.sequenceindex);
}

// ---- waves and vector records ----

void CSVFile::beginValue() {
  incrementStreamOnLimit();
}

// Writes five lines per wave: one with the settings, then one each for phase, x, y and count. Only
// the first follows the column line. The others hold chunk, timestamp, number of bins, a field
// name and one value per bin, so three bins make seven cells.
void CSVFile::write(CorePwaWave const& wave) {
  beginValue();
  if (rowCount == 0) {
    writeColumns("timestamp", "samplecount", "frequency", "harmonic", "inputselect", "oscselect", "mode", "type",
                 "overflow", "commensurable");
    ++rowCount;
  }
  writeRow(wave.timestamp, wave.sampleCount, Precise{wave.frequency, 16}, wave.harmonic, wave.inputSelect,
           wave.oscSelect, wave.mode, wave.type, wave.overflow, wave.commensurable);
  ++rowCount;
  auto binLine = [&](char const* name, auto field) {
    text_ << chunkCount << separator << wave.timestamp << separator << wave.bins.size() << separator << name;
    for (auto const& bin : wave.bins) {
      text_ << separator;
      put(text_, field(bin));
      // Called between values, so a wave with many bins does not have to fit in memory as text.
      spill();
    }
    endLine();
    ++rowCount;
  };
  binLine("binphase", [](CorePwaSample const& b) { return b.binPhase; });
  binLine("x", [](CorePwaSample const& b) { return b.x; });
  binLine("y", [](CorePwaSample const& b) { return b.y; });
  binLine("countbin", [](CorePwaSample const& b) { return b.countBin; });
}

namespace {

// Hands f the sample vector that the format selects. The three calls must return the same type,
// since the return type is deduced from all of them. The default branch also takes format 3, so a
// caller has to rule that out first.
template <class F>
decltype(auto) withScopeSamples(CoreScopeWave const& wave, F&& f) {
  switch (wave.typeMaskedSampleFormat()) {
    case 0: return f(wave.int16Data);
    case 1: return f(wave.int32Data);
    default: return f(wave.floatData);
  }
}

void logUnknownScopeFormat(CoreScopeWave const& wave) {
  TOLVA_LOG(error) << "Unknown scope sample format " << static_cast<unsigned>(wave.typeMaskedSampleFormat())
                   << " in CSVFile.";
}

}  // namespace

// Has to run before any text of the frame is formatted, because beginValue() may switch files and
// reset what the column line depends on.
void CSVFile::scopeFrameHeader(std::uint64_t samples, bool full, bool knownFormat) {
  beginValue();
  if (rowCount != 0) {
    return;
  }
  if (full) {
    text_ << "chunk" << separator << "timestamp" << separator << "triggertimestamp" << separator << "dt";
    for (char const* name : {"channelenable_", "channelinput_"}) {
      for (int i = 0; i < 4; ++i) text_ << separator << name << i;
    }
    text_ << separator << "triggerenable" << separator << "triggerinput";
    for (char const* name : {"channelbwlimit_", "channelmath_", "channelscaling_", "channeloffset_"}) {
      for (int i = 0; i < 4; ++i) text_ << separator << name << i;
    }
    for (char const* name : {"sequencenumber", "segmentnumber", "totalsegments", "blocknumber", "totalsamples",
                             "datatransfermode", "blockmarker", "flags", "sampleformat", "samplecount", "wave"}) {
      text_ << separator << name;
    }
  } else {
    text_ << "chunk" << separator << "timestamp" << separator << "dt" << separator << "scopechannel" << separator
          << "triggerchannel" << separator << "bwlimit" << separator << "samplecount" << separator << "wave";
  }
  // The "wave" column covers the first sample, so 5 samples need 4 further empty cells, and 0 or 1
  // need none. The width is that of the first wave in the file; later waves do not change it.
  for (std::uint64_t i = 1; knownFormat && i < samples; ++i) {
    text_ << separator;
  }
  endLine();
  ++rowCount;
}

void CSVFile::write(CoreScopeWave const& wave) {
  // Format 3 has no sample vector. It counts as 0 samples here, and the frame is still written
  // with its other columns.
  bool const known = wave.typeMaskedSampleFormat() != 3;
  std::uint64_t const samples = known ? withScopeSamples(wave, [](auto const& v) { return v.size(); }) : 0;
  scopeFrameHeader(samples, true, known);
  text_ << chunkCount << separator << wave.timestamp << separator << wave.triggertimestamp << separator;
  put(text_, wave.dt);
  auto bytes = [&](auto const& array) {
    for (auto v : array) {
      text_ << separator;
      put(text_, v);
    }
  };
  bytes(wave.channelenable);
  bytes(wave.channelinput);
  text_ << separator;
  put(text_, wave.triggerenable);
  text_ << separator;
  put(text_, wave.triggerinput);
  bytes(wave.channelbwlimit);
  bytes(wave.channelmath);
  // Widened to double so that scaling is formatted in the same way as the offsets below.
  for (float v : wave.channelscaling) {
    text_ << separator;
    put(text_, static_cast<double>(v));
  }
  for (double v : wave.channeloffset) {
    text_ << separator;
    put(text_, v);
  }
  text_ << separator << wave.sequencenumber << separator << wave.segmentnumber << separator << wave.totalsegments
        << separator << wave.blocknumber << separator << wave.totalsamples;
  for (std::uint8_t v : {wave.datatransfermode, wave.blockmarker, wave.flags, wave.sampleformat}) {
    text_ << separator;
    put(text_, v);
  }
  text_ << separator;
  if (known) {
    withScopeSamples(wave, [&](auto const& data) {
      text_ << data.size();
      for (auto v : data) {
        text_ << separator;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>) {
          put(text_, static_cast<double>(v));
        } else {
          text_ << v;
        }
        spill();
      }
      return 0;
    });
  } else {
    // The separator is already written, so the line ends with an empty sample count. It is still
    // ended and counted, which keeps the following lines in place.
    logUnknownScopeFormat(wave);
  }
  endLine();
  ++rowCount;
}

// The short layout: it takes its samples from int16Data without looking at the sample format, and
// uses just the first entry of channelinput and channelbwlimit.
void CSVFile::writeOld(CoreScopeWave const& wave) {
  scopeFrameHeader(wave.int16Data.size(), false, true);
  text_ << chunkCount << separator << wave.timestamp << separator;
  put(text_, wave.dt);
  text_ << separator;
  put(text_, wave.channelinput[0]);
  text_ << separator;
  put(text_, wave.triggerinput);
  text_ << separator;
  put(text_, wave.channelbwlimit[0]);
  text_ << separator << wave.int16Data.size();
  for (std::int16_t v : wave.int16Data) {
    text_ << separator << v;
    spill();
  }
  endLine();
  ++rowCount;
}

// Writes one line per signal: chunk, timestamp, number of values, signal name, then the values.
// Despite its name, withUint64 only chooses the precision of some double signals; whether integer
// signals are written depends on the type Wave.
template <class Wave>
void CSVFile::writeSignalWave(Wave const& wave, bool withUint64) {
  beginValue();
  std::uint64_t const timestamp = [&] {
    if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
      return wave.timestamp();
    } else {
      return wave.timestamp;
    }
  }();
  if (rowCount == 0) {
    text_ << "chunk" << separator << "timestamp" << separator << "size" << separator << "fieldname";
    // One empty cell for each value after "fieldname", so a wave of size 3 gets three. The first
    // wave in a file sets this width.
    for (std::uint64_t i = 0; i < wave.size(); ++i) {
      text_ << separator;
    }
    endLine();
    ++rowCount;
  }
  for (auto const& [name, values] : wave.doubleSignals()) {
    // With the flag set, these three signals are written with 16 digits and the others with the
    // default precision.
    bool const precise = withUint64 && (name == "frequency" || name == "frequencypwr" || name == "grid");
    text_ << chunkCount << separator << timestamp << separator << values.size() << separator << name;
    for (double v : values) {
      text_ << separator;
      put(text_, Precise{v, precise ? 16 : CSVText::kDefaultPrecision});
      spill();
    }
    endLine();
    ++rowCount;
  }
  if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
    for (auto const& [name, values] : wave.uint64Signals()) {
      text_ << chunkCount << separator << timestamp << separator << values.size() << separator << name;
      for (std::uint64_t v : values) {
        text_ << separator << v;
        spill();
      }
      endLine();
      ++rowCount;
    }
  }
}

void CSVFile::write(CoreSweeperWave const& wave) { writeSignalWave(wave, true); }
void CSVFile::write(CoreSpectrumWave const& wave) { writeSignalWave(wave, false); }
void CSVFile::write(CoreAdvisorWave const& wave) { writeSignalWave(wave, false); }

namespace {

// Writes the elements of a vector record after its timestamp: the count and
// every element, or the payload as one text.
struct CSVWriteVectorDispatcher {
  using ReturnType = void;
  // The references are valid just for the dispatch call this object is built for; it must not be
  // kept beyond that.
  CSVText& out;
  std::string const& separator;
  // A callback, because put() and Text are private to CSVFile and can be reached from a lambda
  // made in one of its members.
  std::function<void(std::string_view)> putText;
  // Lets the text of a long vector go out while it is written.
  std::function<void()> spill;
  CoreVectorData const& record;

  // Characters form a single text, so five bytes "hello" give the count 1 and one cell. For other
  // types the count is the number of whole elements: 10 bytes of a 4-byte type give 2, and the
  // last 2 bytes are left out. A null payload counts as empty.
  template <class E>
  void apply(VectorTypeTag<E>) const {
    auto const& bytes = record.vectorData();
    std::size_t const size = bytes ? bytes->size() : 0;
    if constexpr (std::is_same_v<E, char>) {
      if (size == 0) {
        out << 0 << separator;
        return;
      }
      out << 1 << separator;
      putText(std::string_view(reinterpret_cast<char const*>(bytes->data()), size));
    } else {
      std::size_t const n = size / sizeof(E);
      out << n;
      for (std::size_t i = 0; i < n; ++i) {
        E value;
        // Copied because the byte buffer need not be aligned for E, and reading it through a cast
        // pointer would be undefined.
        std::memcpy(&value, bytes->data() + i * sizeof(E), sizeof(E));
        out << separator;
        if constexpr (std::is_same_v<E, unsigned char>) {
          out << static_cast<unsigned>(value);
        } else {
          out << value;
        }
        // True at i = 4095, 8191 and so on, so the callback runs once per 4096 elements. The text
        // may therefore grow past a block by that many elements before it goes out.
        if (i % 4096 == 4095) spill();
      }
    }
  }
  // An element type that cannot be dispatched still gets a count of 0 and an empty cell, so the
  // line keeps its three named columns after the chunk.
  void invalid(QXVectorElementType_enum) const { out << 0 << separator; }
};

}  // namespace

void CSVFile::write(CoreVectorData const& record) {
  beginValue();
  if (rowCount == 0) {
    writeColumns("timestamp", "size", "vector");
    ++rowCount;
  }
  text_ << chunkCount << separator << record.timestamp << separator;
  dispatchOnVectorType(record.elementType,
                       CSVWriteVectorDispatcher{text_, separator, [this](std::string_view t) { put(text_, Text{t}); },
                                                [this] { spill(); }, record});
  endLine();
  ++rowCount;
}

// The template body is in this source file, so use with a plain output stream from another source
// file needs this instantiation to link.
template void CSVFile::put(std::ostream&, Text);

// A new value type needs its own line here, besides its write() overload and, for a row type,
// writeFileHeader(); otherwise callers in other source files fail to link.
template void CSVFile::writeData(CoreString const&, bool);
template void CSVFile::writeData(std::string const&, bool);
template void CSVFile::writeData(CoreInteger const&, bool);
template void CSVFile::writeData(std::uint64_t const&, bool);
template void CSVFile::writeData(CoreDemodSample const&, bool);
template void CSVFile::writeData(CoreAuxInSample const&, bool);
template void CSVFile::writeData(CoreDioSample const&, bool);
template void CSVFile::writeData(CoreDouble const&, bool);
template void CSVFile::writeData(CoreComplex const&, bool);
template void CSVFile::writeData(CorePwaWave const&, bool);
template void CSVFile::writeData(CoreScopeWave const&, bool);
template void CSVFile::writeData(CoreTreeChange const&, bool);
template void CSVFile::writeData(CoreSweeperWave const&, bool);
template void CSVFile::writeData(CoreSpectrumWave const&, bool);
template void CSVFile::writeData(CoreAdvisorWave const&, bool);
template void CSVFile::writeData(CoreAsyncReply const&, bool);
template void CSVFile::writeData(CoreVectorData const&, bool);
template void CSVFile::writeData(CoreImpedanceSample const&, bool);
template void CSVFile::writeData(CoreCounterSample const&, bool);
template void CSVFile::writeData(CoreTriggerSample const&, bool);

}  // namespace tolva
