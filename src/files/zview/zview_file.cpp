#include "files/zview/zview_file.h"

#include <algorithm>
#include <cmath>

#include "base/utils/never_destroyed.h"
#include "base/utils/scope_exit.h"
#include "files/common/naming.h"
#include "files/common/text_format.h"

namespace tolva {

char const* const kZViewTemplate =
    "ZPLOT2 ASCII\r\n"
    "  Saved Data, ZView:          3\r\n"
    "  Experiment Type:            Sweep Frequency, Control Voltage\r\n"
    "  Date:                       ${month}-${day}-${year}\r\n"
    "  Time:                       ${hours}:${minutes}:${seconds}\r\n"
    "  Open Circuit Potential (V): 0\r\n"
    "  Begin User Comments:        0\r\n"
    "  End User Comments:          0\r\n"
    "  Begin Information:          Cell Information\r\n"
    "    Surface Area:             1\r\n"
    "    Density:                  0\r\n"
    "    Weight:                   0\r\n"
    "    Polarity:                 0\r\n"
    "    PolarityI:                0\r\n"
    "    Corrosion Unit Type:      0\r\n"
    "    Reference Type:           0\r\n"
    "    Reference Potential:      0\r\n"
    "    User-Defined Potential:   0\r\n"
    "    Stern-Geary:              26\r\n"
    "  End Information:            Cell Information\r\n"
    "  Null Configuration:         0,2,0,1,0.001,1000000\r\n"
    "  Data Points:                ${numpoints}\r\n"
    "  Freq(Hz)\tAmpl\tBias\tTime(Sec)\tZ'(a)\tZ''(b)\tAux\tErr\tRange\r\n"
    "End Comments\r\n"
    "${frequency}\t${drive}\t${bias}\t${time_sec}\t${realz}\t${imagz}\t0.0000E+00\t0\t0\r\n";

namespace {

constexpr char const* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

ChunkHeader const& orDefault(std::shared_ptr<ChunkHeader> const& header) {
  static ChunkHeader const& empty = neverDestroyed<ChunkHeader>();
  return header ? *header : empty;
}

std::tm headerTime(ChunkHeader const& header) { return toLocalTime(static_cast<std::time_t>(header.systemTime)); }

// The values of one row; the same sixteen placeholders for both node kinds.
struct RowValues {
  std::string frequency;
  double phase, realz, imagz, absz, phasez;
  std::uint64_t flags;
  double param0, param1, drive, bias;
  std::uint64_t timestamp, counter;
  double timeSec;
};

std::string fillRow(std::string line, RowValues const& v) {
  fillPlaceholder(line, "frequency", v.frequency);
  fillPlaceholder(line, "phase", classicFormat("%e", v.phase));
  fillPlaceholder(line, "realz", classicFormat("%e", v.realz));
  fillPlaceholder(line, "imagz", classicFormat("%e", v.imagz));
  fillPlaceholder(line, "absz", classicFormat("%e", v.absz));
  fillPlaceholder(line, "phasez", classicFormat("%e", v.phasez));
  fillPlaceholder(line, "flags", classicFormat("%e", v.flags));
  fillPlaceholder(line, "param0", classicFormat("%e", v.param0));
  fillPlaceholder(line, "param1", classicFormat("%e", v.param1));
  fillPlaceholder(line, "drive", classicFormat("%e", v.drive));
  fillPlaceholder(line, "bias", classicFormat("%e", v.bias));
  fillPlaceholder(line, "timestamp", classicFormat("%d", v.timestamp));
  fillPlaceholder(line, "counter", classicFormat("%d", v.counter));
  fillPlaceholder(line, "time_sec", classicFormat("%e", v.timeSec));
  fillPlaceholder(line, "real", classicFormat("%e", v.realz));
  fillPlaceholder(line, "imag", classicFormat("%e", v.imagz));
  return line;
}

double ticksToSeconds(std::uint64_t first, std::uint64_t second, double timeBase) {
  return static_cast<double>(static_cast<std::int64_t>(second - first)) * timeBase;
}

}  // namespace

ZViewFile::ZViewFile(std::string nodePath, std::string directory, std::string name)
    : SaveFileBase(nodePath, directory, name, "txt"),
      fileTemplate(kZViewTemplate, defaultSettingsPath() / "savefile_template.txt", false) {}

std::string ZViewFile::writeFileHeaderCommons(std::shared_ptr<ChunkHeader> const& header) {
  ChunkHeader const& h = orDefault(header);
  std::tm const t = headerTime(h);
  std::string text = fileTemplate.header;
  fillPlaceholder(text, "filename", fullFileName(""));
  fillPlaceholder(text, "year", classicFormat("%d", t.tm_year + 1900));
  fillPlaceholder(text, "month", classicFormat("%02d", t.tm_mon + 1));
  fillPlaceholder(text, "day", classicFormat("%02d", t.tm_mday));
  fillPlaceholder(text, "hours", classicFormat("%02d", t.tm_hour));
  fillPlaceholder(text, "minutes", classicFormat("%02d", t.tm_min));
  fillPlaceholder(text, "seconds", classicFormat("%02d", t.tm_sec));
  fillPlaceholder(text, "grid_columns", classicFormat("%d", h.gridCols));
  fillPlaceholder(text, "grid_rows", classicFormat("%d", h.gridRows));
  fillPlaceholder(text, "grid_mode", toString(static_cast<GridMode>(h.gridMode)));
  fillPlaceholder(text, "grid_operation", toString(static_cast<GridOperation>(h.gridOperation)));
  fillPlaceholder(text, "grid_direction", toString(static_cast<GridDirection>(h.gridDirection)));
  fillPlaceholder(text, "grid_repetitions", classicFormat("%d", h.gridRepetitions));
  fillPlaceholder(text, "grid_col_delta", classicFormat("%e", h.gridColDelta));
  fillPlaceholder(text, "grid_col_offset", classicFormat("%e", h.gridColOffset));
  fillPlaceholder(text, "grid_row_delta", classicFormat("%e", h.gridRowDelta));
  fillPlaceholder(text, "grid_row_offset", classicFormat("%e", h.gridRowOffset));
  fillPlaceholder(text, "fft_bandwidth", classicFormat("%e", h.bandwidth));
  fillPlaceholder(text, "fft_center", classicFormat("%e", h.center));
  fillPlaceholder(text, "fft_nenbw", classicFormat("%e", h.nenbw));
  return text;
}

void ZViewFile::writeFileHeader(std::shared_ptr<ChunkHeader> const& header, std::uint64_t numPoints) {
  std::string text = writeFileHeaderCommons(header);
  fillPlaceholder(text, "month_str", kMonthNames[headerTime(orDefault(header)).tm_mon]);
  fillPlaceholder(text, "numpoints", classicFormat("%d", numPoints));
  stream << text;
  rowCount += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

void ZViewFile::writeLine(std::string const& line) {
  stream << line;
  ++rowCount;
  ++pointCount;
}

void ZViewFile::write(CoreSweeperWave const& wave) {
  auto const& frequency = wave.doubleSignal("frequency");
  auto const& phase = wave.doubleSignal("phase");
  auto const& realz = wave.doubleSignal("realz");
  auto const& imagz = wave.doubleSignal("imagz");
  auto const& absz = wave.doubleSignal("absz");
  auto const& phasez = wave.doubleSignal("phasez");
  auto const& param0 = wave.doubleSignal("param0");
  auto const& param1 = wave.doubleSignal("param1");
  auto const& drive = wave.doubleSignal("drive");
  auto const& bias = wave.doubleSignal("bias");
  auto const& flags = wave.uint64Signal("flags");
  auto const& next = wave.uint64Signal("nexttimestamp");
  // A signal shorter than the frequency signal reads as NaN (0 for counts)
  // beyond its end instead of reaching past it.
  auto at = [](auto const& signal, std::size_t i) {
    using V = typename std::decay_t<decltype(signal)>::value_type;
    return i < signal.size() ? signal[i] : (std::is_floating_point_v<V> ? V(NAN) : V(0));
  };
  for (std::size_t i = 0; i < frequency.size(); ++i) {
    RowValues v{classicFormat("%0.12e", frequency[i]), at(phase, i), at(realz, i), at(imagz, i), at(absz, i),
                at(phasez, i), at(flags, i), at(param0, i), at(param1, i), at(drive, i), at(bias, i), at(next, i),
                i, ticksToSeconds(at(next, 0), at(next, i), timeBase)};
    writeLine(fillRow(fileTemplate.rowTemplate, v));
  }
}

void ZViewFile::write(CoreImpedanceSample const& s) {
  if (firstTimestamp == 0) {
    firstTimestamp = s.timestamp;
  }
  RowValues v{classicFormat("%e", s.frequency), s.phase, s.realz, s.imagz, s.absz(), s.phasez(), s.flags,
              s.param0, s.param1, s.drive, s.bias, s.timestamp, pointCount,
              ticksToSeconds(firstTimestamp, s.timestamp, timeBase)};
  writeLine(fillRow(fileTemplate.rowTemplate, v));
}

void ZViewFile::incrementStreamOnLimit() {
  if (rowCount >= rowLimit || currentFileBytes > byteLimit) {
    incrementStream();
    open(false);
    pointCount = 0;
  }
}

template <>
void ZViewFile::writeData(std::shared_ptr<ChunkHeader> const& header, CoreSweeperWave const& wave) {
  writeFileHeader(header, wave.size());
  write(wave);
}

template <>
void ZViewFile::writeData(std::shared_ptr<ChunkHeader> const& header, CoreImpedanceSample const& sample) {
  incrementStreamOnLimit();
  if (rowCount == 0) {
    writeFileHeader(header, 0);
    ++rowCount;
  }
  write(sample);
}

WriteNodeToZView::WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void WriteNodeToZView::write(QxNode const& node) {
  file_->timeBase = node.getTimeBase();
  file_->directory = directory_;
  ScopeExit guard([file = file_] { file->close(); });
  node.accept(*this);
  file_->close();
}

namespace {

// A demodulator or double sweep has no impedance columns: its rows would be NaN.
bool zviewTakes(CoreSweeperWave const& wave) { return wave.header().sampleFormat == CoreSweeperWave::ImpedanceResult; }
bool zviewTakes(CoreImpedanceSample const&) { return true; }

}  // namespace

template <class T>
void WriteNodeToZView::writeChunks(QxData<T> const& data) {
  file_->timeBase = data.getTimeBase();
  file_->createSubDirectory();
  for (auto const& chunk : data) {
    std::shared_ptr<ChunkHeader> const header = chunk->header;
    for (T const& value : chunk->data) {
      if (!zviewTakes(value)) continue;
      file_->open(false);
      file_->writeData(header, value);
      file_->updateBytesWritten();
    }
  }
}

void WriteNodeToZView::visit(QxData<CoreSweeperWave> const& data) { writeChunks(data); }
void WriteNodeToZView::visit(QxData<CoreImpedanceSample> const& data) { writeChunks(data); }

ZViewInterface::ZViewInterface(std::string directory, std::string name, std::uint64_t directoryCounter, bool overwrite)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      directoryCounter_(directoryCounter),
      overwrite_(overwrite),
      files_("Nothing to save as ZView: the format takes impedance samples and impedance sweeps.") {}

std::uint64_t ZViewInterface::save(CoreNodeTree const& tree) {
  return files_.save(
      tree, [](std::string const& path) { return path; },
      [this](std::string const& key) {
        auto created = std::make_shared<ZViewFile>(key, directory_, name_);
        created->truncateOnOpen = overwrite_;
        return created;
      },
      [this](ZViewFile& file) { file.setDirectoryCounter(directoryCounter_); },
      [this](std::shared_ptr<ZViewFile> const& file, QxNode const& node) {
        WriteNodeToZView(directory_, file).write(node);
      });
}

std::uint64_t ZViewInterface::getBytesSaved() const { return files_.bytesSaved(); }

}  // namespace tolva
