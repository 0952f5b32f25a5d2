#include "files/sxm/sxm_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <numbers>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/scope_exit.h"
#include "files/common/naming.h"
#include "files/common/text_format.h"

namespace tolva::detail {

char const* const kSxmTemplate =
    ":NANONIS_VERSION:\n"
    "2\n"
    ":SCANIT_TYPE:\n"
    "FLOAT  MSBFIRST\n"
    ":REC_DATE:\n"
    "${day}.${month}.${year}\n"
    ":REC_TIME:\n"
    "${hours}:${minutes}:${seconds}\n"
    ":REC_TEMP:\n"
    "0.0\n"
    ":ACQ_TIME:\n"
    "0.0\n"
    ":SCAN_PIXELS:\n"
    "${grid_columns}\t${grid_rows}\n"
    ":SCAN_FILE:\n"
    "${filename}\n"
    ":SCAN_TIME:\n"
    "1.0E-3\t1.0E-3\n"
    ":SCAN_RANGE:\n"
    "1.0E-6\t1.0E-6\n"
    ":SCAN_OFFSET:\n"
    "0.0E+0\t0.0E+0\n"
    ":SCAN_ANGLE:\n"
    "0.0E+0\n"
    ":SCAN_DIR:\n"
    "up\n"
    ":BIAS:\n"
    "0.0E+0\n"
    ":Z-CONTROLLER:\n"
    "Name\ton\tSetpoint\tP-gain\tI-gain\tT-const\n"
    "${zname}\t${zenabled}\t${P}\t${I}\t${TC}\n"
    ":COMMENT:\n"
    ":Grid>Mode:\n"
    "${grid_mode}\n"
    ":Grid>Operation:\n"
    "${grid_operation}\n"
    ":Grid>Columns:\n"
    "${grid_columns}\n"
    ":Grid>Rows:\n"
    "${grid_rows}\n"
    ":Grid>Scan direction:\n"
    "${grid_scan_direction}\n"
    ":Grid>Repetitions:\n"
    "${grid_repetitions}\n"
    ":Grid>Delta:\n"
    "${grid_delta}\n"
    ":Grid>Delay:\n"
    "${grid_delay}\n"
    ":FFT>bandwidth:\n"
    "${fft_bandwidth}\n"
    ":FFT>Center:\n"
    "${fft_center}\n"
    ":FFT>Nenbw:\n"
    "${fft_nenbw}\n"
    "\n"
    ":DATA_INFO:\n"
    "Channel\tName\tUnit\tDirection\tCalibration\tOffset\n"
    "${data_info}\n"
    ":SCANIT_END:\n"
    "${channel}\t${name}\t${unit}\t${direction}\t0.0E+0\t0.0E+0\n";

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr double kDegrees = 180.0 / std::numbers::pi;

// A single-precision value as the word whose bytes in memory are its
// big-endian encoding, so that an image goes to the file in one write.
std::uint32_t bigEndianWord(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::little) {
    bits = __builtin_bswap32(bits);
  }
  return bits;
}

template <class T>
struct Channels;

template <>
struct Channels<CoreDemodSample> {
  static Rows const& rows() {
    static Rows const& r = neverDestroyed<Rows>(Rows{{"auxin0", "V"},
                                                     {"auxin1", "V"},
                                                     {"freq", "Hz"},
                                                     {"phase", "deg"},
                                                     {"phi", "deg"},
                                                     {"r", "-"},
                                                     {"x", "-"},
                                                     {"y", "-"}});
    return r;
  }
  template <class F>
  static void each(CoreDemodSample const& s, F&& f) {
    f(0, s.auxin0);
    f(1, s.auxin1);
    f(2, s.frequency);
    f(3, s.phase);
    f(4, s.phi() * kDegrees);
    f(5, s.r());
    f(6, s.x);
    f(7, s.y);
  }
};

template <>
struct Channels<CoreDouble> {
  static Rows const& rows() {
    static Rows const& r = neverDestroyed<Rows>(Rows{{"val", "-"}});
    return r;
  }
  template <class F>
  static void each(CoreDouble const& s, F&& f) {
    f(0, s.value);
  }
};

template <>
struct Channels<CoreScopeWave> {
  static Rows const& rows() { return Channels<CoreDouble>::rows(); }
};

template <>
struct Channels<CoreImpedanceSample> {
  static Rows const& rows() {
    static Rows const& r = neverDestroyed<Rows>(Rows{{"freq", "Hz"},
                                                     {"phase", "deg"},
                                                     {"real", "ohm"},
                                                     {"image", "ohm"},
                                                     {"abs", "ohm"},
                                                     {"phi", "deg"},
                                                     {"param0", "-"},
                                                     {"param1", "-"},
                                                     {"drive", "-"},
                                                     {"bias", "-"}});
    return r;
  }
  template <class F>
  static void each(CoreImpedanceSample const& s, F&& f) {
    f(0, s.frequency);
    f(1, s.phase);
    f(2, s.realz);
    f(3, s.imagz);
    f(4, s.absz());
    f(5, s.phasez() * kDegrees);
    f(6, s.param0);
    f(7, s.param1);
    f(8, s.drive);
    f(9, s.bias);
  }
};

std::uint64_t channelOf(std::string const& nodePath) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, nodePath, [](char c) { return c == '/'; });
  if (pieces.size() < 5) {
    return 0;
  }
  std::string const& piece = pieces[3];
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  try {
    return boost::lexical_cast<std::uint64_t>(piece);
  } catch (boost::bad_lexical_cast const&) {
    BOOST_THROW_EXCEPTION(Exception("Node path '" + nodePath + "' has no valid channel number."));
  }
}

bool isBidirectional(ChunkHeader const& header) {
  return static_cast<GridDirection>(header.gridDirection) == GridDirection::bidirectional;
}

}  // namespace

SxmFile::SxmFile(std::string nodePath, std::string directory, std::string name)
    : SaveFileBase(nodePath, directory, name, "sxm"), fileTemplate(kSxmTemplate), channelIndex(channelOf(nodePath)) {}

std::string SxmFile::writeFileHeaderCommons(std::shared_ptr<ChunkHeader> const& header) {
  static ChunkHeader const& empty = neverDestroyed<ChunkHeader>();
  ChunkHeader const& h = header ? *header : empty;
  std::tm const t = toLocalTime(std::time(nullptr));
  std::uint32_t const rows = isBidirectional(h) ? h.gridRows / 2 : h.gridRows;
  std::string text = fileTemplate.header;
  fillPlaceholder(text, "filename", fullFileName(""));
  fillPlaceholder(text, "year", classicFormat("%d", t.tm_year + 1900));
  fillPlaceholder(text, "month", classicFormat("%02d", t.tm_mon + 1));
  fillPlaceholder(text, "day", classicFormat("%02d", t.tm_mday));
  fillPlaceholder(text, "hours", classicFormat("%02d", t.tm_hour));
  fillPlaceholder(text, "minutes", classicFormat("%02d", t.tm_min));
  fillPlaceholder(text, "seconds", classicFormat("%02d", t.tm_sec));
  fillPlaceholder(text, "grid_columns", classicFormat("%d", h.gridCols));
  fillPlaceholder(text, "grid_rows", classicFormat("%d", rows));
  fillPlaceholder(text, "zname", "-");
  fillPlaceholder(text, "zenabled", "0");
  fillPlaceholder(text, "P", classicFormat("%1.1E", 0.0));
  fillPlaceholder(text, "I", classicFormat("%1.1E", 0.0));
  fillPlaceholder(text, "TC", classicFormat("%1.1E", 0.0));
  fillPlaceholder(text, "grid_mode", toString(static_cast<GridMode>(h.gridMode)));
  fillPlaceholder(text, "grid_operation", toString(static_cast<GridOperation>(h.gridOperation)));
  fillPlaceholder(text, "grid_scan_direction", toString(static_cast<GridDirection>(h.gridDirection)));
  fillPlaceholder(text, "grid_repetitions", classicFormat("%d", h.gridRepetitions));
  fillPlaceholder(text, "fft_bandwidth", classicFormat("%E", h.bandwidth));
  fillPlaceholder(text, "fft_center", classicFormat("%E", h.center));
  fillPlaceholder(text, "fft_nenbw", classicFormat("%E", h.nenbw));
  // The grid's step between columns; chunk headers carry no delay.
  fillPlaceholder(text, "grid_delta", classicFormat("%E", h.gridColDelta));
  fillPlaceholder(text, "grid_delay", classicFormat("%E", 0.0));
  return text;
}

std::string SxmFile::makeDataInfoRows(std::uint64_t channel, Rows const& rows) const {
  std::string result;
  for (auto const& [name, unit] : rows) {
    std::string row = fileTemplate.rowTemplate;
    fillPlaceholder(row, "channel", classicFormat("%d", channel));
    fillPlaceholder(row, "name", name);
    fillPlaceholder(row, "unit", unit);
    fillPlaceholder(row, "direction", "both");
    result += row;
  }
  return result;
}

template <class T>
void SxmFile::writeFileHeader(std::shared_ptr<ChunkHeader> const& header) {
  std::string text = writeFileHeaderCommons(header);
  fillPlaceholder(text, "data_info", makeDataInfoRows(channelIndex, Channels<T>::rows()));
  stream << text;
}

template <class T>
void SxmFile::write(T const& sample) {
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    for (float v : sample.floatData) {
      images[0].push_back(bigEndianWord(v));
      images[1].push_back(bigEndianWord(v));
    }
  } else {
    Channels<T>::each(sample, [this](std::size_t channel, double value) {
      std::uint32_t const word = bigEndianWord(static_cast<float>(value));
      images[2 * channel].push_back(word);
      images[2 * channel + 1].push_back(word);
    });
  }
}

template <class T>
void SxmFile::writeBidirectional(T const& sample, unsigned direction) {
  Channels<T>::each(sample, [this, direction](std::size_t channel, double value) {
    images[2 * channel + direction].push_back(bigEndianWord(static_cast<float>(value)));
  });
}

void SxmFile::writeBidirectional(QxDataChunk<CoreScopeWave> const& chunk, std::uint64_t columns) {
  for (CoreScopeWave const& wave : chunk.data) {
    for (std::size_t i = 0; i < wave.floatData.size(); ++i) {
      images[i < columns ? 0 : 1].push_back(bigEndianWord(wave.floatData[i]));
    }
  }
}

template <class T>
void SxmFile::resetImages() {
  images.resize(2 * Channels<T>::rows().size());
  clearImages();
}

void SxmFile::clearImages() {
  for (Image& image : images) {
    image.clear();
  }
}

void SxmFile::fitImages(std::uint64_t pixels) {
  std::uint64_t dropped = 0;
  for (Image& image : images) {
    if (image.size() > pixels) {
      dropped = std::max<std::uint64_t>(dropped, image.size() - pixels);
    }
    image.resize(pixels, bigEndianWord(std::numeric_limits<float>::quiet_NaN()));
  }
  if (dropped != 0) {
    TOLVA_LOG(warning) << "Scan image " << fullFileName("") << ": " << dropped
                       << " values beyond the grid were not written.";
  }
}

void SxmFile::reverseBackwardImages(std::uint64_t columns, std::uint64_t rows) {
  if (images.size() < 2 || columns * rows == 0) {
    return;
  }
  for (std::size_t i = 1; i < images.size(); i += 2) {
    Image& image = images[i];
    for (std::uint64_t r = 0; r < rows && (r + 1) * columns <= image.size(); ++r) {
      std::reverse(image.begin() + static_cast<std::ptrdiff_t>(r * columns),
                   image.begin() + static_cast<std::ptrdiff_t>((r + 1) * columns));
    }
  }
}

void SxmFile::MarkStartOfBinaryData() { stream.write("\x1A\x04", 2); }

void SxmFile::saveImages() {
  for (Image const& image : images) {
    stream.write(reinterpret_cast<char const*>(image.data()),
                 static_cast<std::streamsize>(image.size() * sizeof(std::uint32_t)));
  }
}

WriteNodeToSxm::WriteNodeToSxm(std::string directory, std::shared_ptr<SxmFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void WriteNodeToSxm::write(QxNode const& node) {
  file_->directory = directory_;
  ScopeExit guard([file = file_] { file->close(); });
  node.accept(*this);
  file_->close();
}

template <class T>
void WriteNodeToSxm::writeChunks(QxData<T> const& data) {
  SxmFile& file = *file_;
  for (auto const& chunk : data) {
    std::shared_ptr<ChunkHeader> const header = chunk->header;
    if (chunk->data.empty() || !header || header->gridCols == 0 || header->gridRows == 0) {
      continue;
    }
    std::uint64_t const columns = header->gridCols;
    std::uint64_t const rows = header->gridRows;
    bool const bidirectional = isBidirectional(*header);
    file.createSubDirectory();
    file.open(true);
    file.writeFileHeader<T>(header);
    file.MarkStartOfBinaryData();
    file.resetImages<T>();
    if (bidirectional) {
      if constexpr (std::is_same_v<T, CoreScopeWave>) {
        file.writeBidirectional(*chunk, columns);
      } else {
        std::uint64_t row = 0;
        std::uint64_t column = 0;
        for (T const& sample : chunk->data) {
          file.writeBidirectional(sample, static_cast<unsigned>(row % 2));
          if (++column == columns) {
            column = 0;
            ++row;
          }
        }
      }
      file.fitImages(rows / 2 * columns);
    } else {
      for (T const& sample : chunk->data) {
        file.write(sample);
      }
      file.fitImages(rows * columns);
      file.reverseBackwardImages(columns, rows);
    }
    file.saveImages();
    file.incrementStream();
    file.updateBytesWritten();
  }
}

void WriteNodeToSxm::visit(QxData<CoreDemodSample> const& data) { writeChunks(data); }
void WriteNodeToSxm::visit(QxData<CoreDouble> const& data) { writeChunks(data); }
void WriteNodeToSxm::visit(QxData<CoreScopeWave> const& data) { writeChunks(data); }
void WriteNodeToSxm::visit(QxData<CoreImpedanceSample> const& data) { writeChunks(data); }

SxmInterface::SxmInterface(std::string directory, std::string name, std::uint64_t directoryCounter,
                           std::uint64_t firstFileNumber)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      directoryCounter_(directoryCounter),
      firstFileNumber_(firstFileNumber),
      files_("Nothing to save as SXM: the format takes grids of demodulator, double, scope and impedance data.") {}

std::uint64_t SxmInterface::save(CoreNodeTree const& tree) {
  return files_.save(
      tree, [](std::string const& path) { return boost::algorithm::replace_all_copy(path, ".", "_"); },
      [this](std::string const& key) { return std::make_shared<SxmFile>(key, directory_, name_); },
      [this](SxmFile& file) {
        file.setDirectoryCounter(directoryCounter_);
        file.setFileCounter(firstFileNumber_);
      },
      [this](std::shared_ptr<SxmFile> const& file, QxNode const& node) {
        WriteNodeToSxm(directory_, file).write(node);
      });
}

std::uint64_t SxmInterface::getBytesSaved() const { return files_.bytesSaved(); }

}  // namespace tolva::detail
