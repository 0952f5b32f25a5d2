#pragma once

#include <cstdint>
#include <fstream>
#include <locale>
#include <memory>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "files/common/save_file_base.h"
#include "files/csv/csv_text.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {

// The CSV writer of one node: its numbered data files (a column-header line,
// then one line per sample, or a few per wave), the companion header files
// with one line per chunk, and the node's entry in the save's structure
// document.
//
// A data file ends after 1,048,576 lines or with the first value that takes it
// beyond 200 MiB; the next value begins the next numbered file. Every number
// is written in the writer's locale. A text value that holds a character of
// the separator, a double quote, CR or LF is written in double quotes with
// inner quotes doubled, so that CSV readers get it back whole; every other
// text stays byte for byte.
//
// Lines are formatted into memory and written out in blocks of
// kBlockBytes; the byte count of the data file is the count of what was
// formatted for it, which is what the file's position would say.
class CSVFile : public SaveFileBase {
 public:
  static constexpr char const* kHeaderSuffix = "_header";
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

  CSVFile(std::string nodePath, std::string directory, std::string name, boost::property_tree::ptree& structure);
  ~CSVFile() override;

  // Switches both streams to the named locale; an unknown name throws and
  // changes nothing.
  void setLocale(std::string const& name);
  void openHeader();
  void closeHeader();
  // Opens the data file unless it is open; the byte count goes on from its
  // position (its end when appending).
  void openData();
  // After each value: the data file's byte count brought up to date and a
  // full block written out. A failed write throws, naming the file.
  void endValue();
  void flush();
  void incrementChunkCount(std::uint64_t n) { chunkCount += n; }
  void addFilename();
  // Begins the next data file when the current one is full.
  void incrementStreamOnLimit();
  void addChunkSize(std::uint64_t n);
  std::string trimFilenames() const;
  std::string trimChunkSizes() const;
  void resetChunks() override;

  // One value completely: the limit check, the column-header line of a new
  // file, the line or lines of the value. `timestamped` selects the full scope
  // layout; other types ignore it.
  template <class T>
  void writeData(T const& value, bool timestamped);

  // Column-header line and data row of the row types; the caller counts them.
  void writeFileHeader(CoreDemodSample const&);
  void writeFileHeader(CoreAuxInSample const&);
  void writeFileHeader(CoreDioSample const&);
  void writeFileHeader(CoreDouble const&);
  void writeFileHeader(CoreInteger const&);
  void writeFileHeader(CoreComplex const&);
  void writeFileHeader(std::uint64_t const&);
  void writeFileHeader(CoreString const&);
  void writeFileHeader(std::string const&);
  void writeFileHeader(CoreTreeChange const&);
  void writeFileHeader(CoreAsyncReply const&);
  void writeFileHeader(CoreImpedanceSample const&);
  void writeFileHeader(CoreCounterSample const&);
  void writeFileHeader(CoreTriggerSample const&);
  void write(CoreDemodSample const& s);
  void write(CoreAuxInSample const& s);
  void write(CoreDioSample const& s);
  void write(CoreDouble const& s);
  void write(CoreInteger const& s);
  void write(CoreComplex const& s);
  void write(std::uint64_t const& s);
  void write(CoreString const& s);
  void write(std::string const& s);
  void write(CoreTreeChange const& s);
  void write(CoreAsyncReply const& s);
  void write(CoreImpedanceSample const& s);
  void write(CoreCounterSample const& s);
  void write(CoreTriggerSample const& s);

  // Waves and vector records: the whole frame for one value.
  void write(CorePwaWave const& wave);
  void write(CoreScopeWave const& wave);
  void writeOld(CoreScopeWave const& wave);
  void write(CoreSweeperWave const& wave);
  void write(CoreSpectrumWave const& wave);
  void write(CoreAdvisorWave const& wave);
  void write(CoreVectorData const& record);

  // The node's entry in the structure document. Types without an entry (PWA,
  // sweeper, spectrum, advisor waves and vector records) do nothing.
  template <class T>
  void writeStructure(bool timestamped);

  void WritePTreeHeader(boost::property_tree::ptree& entry, std::string const& description) const;
  static void addSignalToPt(boost::property_tree::ptree& signals, std::string const& column, std::string const& name,
                            std::string const& datatype, std::string const& signal);
  // One line of the header file for a chunk of `sampleCount` values; `header`
  // may be empty.
  void addChunkInfo(std::uint64_t sampleCount, ContinuousTime const& continuity,
                    std::shared_ptr<ChunkHeader> const& header);

  std::ofstream headerStream;
  bool newFile = true;
  boost::property_tree::ptree& structure;
  std::string separator = "; ";
  std::locale locale = std::locale::classic();
  std::uint64_t maxRows = std::uint64_t{1} << 20;
  std::uint64_t maxBytes = 209715200;
  std::uint64_t chunkCount = 0;
  std::uint64_t chunkCountAtReset = 0;
  std::string chunkSizes;
  std::string filenames;
  std::string headerFilenames;

 private:
  struct Text {
    std::string_view text;
  };
  struct Precise {
    double value;
    int digits;
  };

  template <class... Values>
  void writeRow(Values const&... values);
  template <class... Names>
  void writeColumns(Names const&... names);
  template <class Out>
  void put(Out& out, Text text);
  void put(CSVText& out, Precise value);
  template <class Out, class V>
  void put(Out& out, V const& value);
  void endLine() { text_ << '\n'; }
  void writeBlock();
  // Within a long value: a full block goes out (the byte count follows at endValue).
  void spill() {
    if (text_.size() >= kBlockBytes) writeBlock();
  }
  // Before the data file closes: the text held back goes out, its memory is freed.
  void writePending() override;
  void beginValue();
  void scopeFrameHeader(std::uint64_t samples, bool full, bool knownFormat);
  template <class Wave>
  void writeSignalWave(Wave const& wave, bool withUint64);
  void writeEntry(std::string const& description, boost::property_tree::ptree const& signals, bool replace);
  void checkHeaderStream();

  std::string headerPath_;
  // The data file's text not yet written out, and the position it starts at.
  CSVText text_;
  std::uint64_t textPosition_ = 0;
};

}  // namespace tolva
