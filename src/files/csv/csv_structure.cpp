/*
 * Builds the parts of the output that describe the data: the structure entry of each node and the
 * lines of its header file. writeStructure picks the columns, from a fixed table for most types or
 * from scopeSignals for scope waves, and writeEntry joins them with the file and chunk details and
 * hangs the result into the shared structure document. addChunkInfo works apart from this, adding
 * one line per chunk to the header stream. It also collects the header file names that the entry
 * later lists, so it has to run before writeStructure.
 */
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/utils/escaping.h"
#include "base/utils/never_destroyed.h"
#include "files/common/naming.h"
#include "files/csv/csv_file.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

// Paths into the structure document use "/" between steps: a save name may hold
// ".", never "/" (makeSubDirectoryName refuses it).
pt::ptree::path_type at(std::string const& path) { return pt::ptree::path_type(path, '/'); }

// One value column of a type. The pointers are not owned and must refer to text that lives as long
// as the program, as the literals below do.
struct Column {
  char const* name;
  char const* datatype;
  char const* signal;
};

// The table row for one sample type, from which writeStructure numbers and writes the columns.
struct Layout {
  // Goes into the entry as its type. load compares this text letter for letter to choose a parser,
  // so for the types it reads both places must change together.
  char const* description;
  // Without it the value columns start at col2 instead of col3, as for std::uint64_t.
  bool timestampColumn;
  std::vector<Column> columns;
};

// Left without a general definition, so a type that has no table fails to link instead of getting
// an empty description.
template <class T>
Layout const& layoutOf();

// The macro is variadic because the preprocessor splits its arguments at commas inside braces;
// __VA_ARGS__ puts the pieces together again. Each table is built on the first call for its type
// and shared by later calls.
#define TOLVA_CSV_LAYOUT(Type, ...)                                            \
  template <>                                                                  \
  Layout const& layoutOf<Type>() {                                             \
    static Layout const& layout = neverDestroyed<Layout>(Layout{__VA_ARGS__}); \
    return layout;                                                             \
  }

// The order of the rows sets the column numbers. After the chunk and timestamp columns, "x"
// becomes col3 and "auxin1" col10, so inserting a row renumbers the ones after it.
TOLVA_CSV_LAYOUT(CoreDemodSample, "demod sample", true,
                 {{"in-phase value", "double", "x"},
                  {"out-of-phase value", "double", "y"},
                  {"frequency", "double", "freq"},
                  {"oscillator phase", "double", "phase"},
                  {"digital", "uint32", "bits"},
                  {"trigger", "uint32", "trigger"},
                  {"aux input 1", "double", "auxin0"},
                  {"aux input 2", "double", "auxin1"}})
TOLVA_CSV_LAYOUT(CoreString, "qxData CoreString", true, {{"string", "string", "-"}})
TOLVA_CSV_LAYOUT(std::string, "qxData string", false, {{"string", "string", "-"}})
TOLVA_CSV_LAYOUT(CoreDouble, "qxData CoreDouble", true, {{"double", "double", "-"}})
TOLVA_CSV_LAYOUT(CoreComplex, "qxData CoreComplex", true, {{"double", "double", "-"}, {"double", "double", "-"}})
TOLVA_CSV_LAYOUT(CoreInteger, "qxData CoreInteger", true, {{"value", "int64", "-"}})
TOLVA_CSV_LAYOUT(std::uint64_t, "qxData uint64_t", false, {{"value", "uint64", "-"}})
TOLVA_CSV_LAYOUT(CoreAuxInSample, "qxAuxInSample", true,
                 {{"aux input 1", "double", "ch0"}, {"aux input 2", "double", "ch1"}})
TOLVA_CSV_LAYOUT(CoreDioSample, "qxDio sample", true, {{"value", "uint32", "bits"}})
TOLVA_CSV_LAYOUT(CoreTreeChange, "CoreTreeChange", true,
                 {{"action", "uint32", "action"}, {"name", "string", "name"}})
TOLVA_CSV_LAYOUT(CoreAsyncReply, "CoreAsyncReply", true,
                 {{"sampletimestamp", "uint64", "samplets"},
                  {"command", "uint32", "command"},
                  {"resultcode", "uint32", "resultcode"},
                  {"tag", "uint32", "tag"}})
TOLVA_CSV_LAYOUT(CoreImpedanceSample, "impedance sample", true,
                 {{"in-phase value", "double", "realz"},
                  {"out-of-phase value", "double", "imagz"},
                  {"frequency", "double", "freq"},
                  {"oscillator phase", "double", "phase"},
                  {"flags", "uint32", "flags"},
                  {"trigger", "uint32", "trigger"},
                  {"parameter 1", "double", "param0"},
                  {"parameter 2", "double", "param1"},
                  {"drive", "double", "drive"},
                  {"bias", "double", "bias"}})
TOLVA_CSV_LAYOUT(CoreCounterSample, "counter sample", true,
                 {{"counter", "int32", "counter"}, {"trigger", "uint32", "trigger"}})
TOLVA_CSV_LAYOUT(CoreTriggerSample, "trigger sample", true,
                 {{"sample tick", "uint64", "tick"},
                  {"trigger", "uint32", "trigger"},
                  {"missed triggers", "uint32", "missedtriggers"},
                  {"awg trigger", "uint32", "awgtrigger"},
                  {"dio", "uint32", "dio"},
                  {"sequence index", "uint32", "sequenceindex"}})

#undef TOLVA_CSV_LAYOUT

std::string column(std::size_t n) { return "col" + std::to_string(n); }

// Describes a scope wave line in its long form (full) or its short one. Both end in an open range
// of columns, because the number of samples differs from wave to wave.
pt::ptree scopeSignals(bool full) {
  pt::ptree signals;
  std::size_t n = 0;
  // The number is raised before use, so columns count from col1 and follow the order of the calls.
  // Moving a call changes what the document says about the later columns.
  auto add = [&](std::string const& name, char const* datatype, std::string const& signal) {
    CSVFile::addSignalToPt(signals, column(++n), name, datatype, signal);
  };
  add("chunk", "uint64", "-");
  if (!full) {
    add("timestamp", "uint64", "ts");
    add("time difference between samples", "double", "dt");
    add("scope channel of the represented data", "uint32", "scopechannel");
    add("trigger channel of the represented data", "uint32", "triggerchannel");
    add("bandwidth limit flag", "uint32", "bwlimit");
    add("sample count", "uint32", "samplecount");
    // The name is fixed text and does not follow n: seven columns come before it, so adding one
    // above means changing the 8 too.
    CSVFile::addSignalToPt(signals, "col8-n", "scope wave data", "int16", "wave");
    return signals;
  }
  add("timestamp", "uint64", "timestamp");
  add("trigger timestamp", "uint64", "triggertimestamp");
  add("time difference between samples", "double", "dt");
  struct Run {
    char const* name;
    char const* datatype;
    char const* signal;
  };
  // Adds four columns in a row, one per channel. For "input" they are "channel 0 input" with
  // signal "channelinput_0" up to "channel 3 input" with "channelinput_3".
  auto run = [&](Run r) {
    for (int i = 0; i < 4; ++i) {
      add(fmt::format("channel {} {}", i, r.name), r.datatype, fmt::format("{}_{}", r.signal, i));
    }
  };
  run({"enable", "uint8", "channelenable"});
  run({"input", "uint8", "channelinput"});
  add("trigger enable", "uint8", "triggerenable");
  add("trigger input", "uint8", "triggerinput");
  run({"BW limit", "uint8", "channelbwlimit"});
  run({"math", "uint8", "channelmath"});
  run({"scaling", "float", "channelscaling"});
  run({"offset", "double", "channeloffset"});
  add("sequence number", "uint32", "sequencenumber");
  add("segment number", "uint32", "segmentnumber");
  add("total segments", "uint32", "totalsegments");
  add("block number", "uint32", "blocknumber");
  add("total samples", "uint64", "totalsamples");
  add("data transfer mode", "uint8", "datatransfermode");
  add("block marker", "uint8", "blockmarker");
  add("flags", "uint8", "flags");
  add("sample format", "uint8", "sampleformat");
  add("sample count", "uint32", "samplecount");
  // Also fixed text, resting on 40 columns before it: 4 up to the time difference, 8 for enable
  // and input, 2 for the trigger, 16 for the next four runs and 10 single ones from the sequence
  // number on.
  CSVFile::addSignalToPt(signals, "col41-n", "scope wave data", "int16/int32/float", "wave");
  return signals;
}

// Puts `entry` as a "node" child of the element at `path`, replacing an earlier
// entry with the same key attribute, so that a node saved again moves to the end.
void putChild(std::string const& path, pt::ptree& structure, pt::ptree const& entry, std::string const& key,
              bool replace) {
  // No element yet means this is the first entry of the sub-directory; add_child then creates the
  // missing steps of the path along with the node.
  auto element = structure.get_child_optional(at(path));
  if (!element) {
    structure.add_child(at(path + "/node"), entry);
    return;
  }
  if (replace) {
    for (auto it = element->begin(); it != element->end(); ++it) {
      // Children without a key attribute are passed over.
      auto const attribute = it->second.get_optional<std::string>(at("<xmlattr>/key"));
      if (attribute && *attribute == key) {
        element->erase(it);
        // Erasing makes the iterator invalid, so the loop must end here. One removal is enough,
        // since replacing each time keeps a single entry per key.
        break;
      }
    }
  }
  element->push_back({"node", entry});
}

}  // namespace

void CSVFile::addSignalToPt(pt::ptree& signals, std::string const& column, std::string const& name,
                            std::string const& datatype, std::string const& signal) {
  // A column that is already there is reused and its attributes overwritten, so calling twice with
  // one column name does not give two elements.
  auto& element = signals.get_child_optional(at(column)) ? signals.get_child(at(column)) : signals.add_child(at(column), {});
  element.put(at("<xmlattr>/name"), name);
  element.put(at("<xmlattr>/datatype"), datatype);
  element.put(at("<xmlattr>/signal"), signal);
}

// Fills in everything of an entry but its signals. It reads the counters as they stand, so the
// data of the node must have been written before.
void CSVFile::WritePTreeHeader(pt::ptree& entry, std::string const& description) const {
  // putChild finds an earlier entry by this attribute, and load uses it as the path of the node in
  // the tree.
  entry.put(at("<xmlattr>/key"), nodePath);
  entry.put(at("type/<xmlattr>/description"), description);
  entry.put(at("files"), trimFilenames());
  entry.put(at("header_files"), headerFilenames);
  // fileCounter counts from 0: a node still in its first file has 0 here and reports 1.
  entry.put(at("file_count"), std::to_string(fileCounter + 1));
  // chunkCount itself runs on, so the count at the last reset is taken off: 7 chunks in all with 5
  // at the reset give 2.
  entry.put(at("chunk_count"), std::to_string(chunkCount - chunkCountAtReset));
  entry.put(at("chunk_size"), trimChunkSizes());
}

void CSVFile::writeEntry(std::string const& description, pt::ptree const& signals, bool replace) {
  pt::ptree entry;
  WritePTreeHeader(entry, description);
  // A plain path will do here, as "signals" holds no dot; the sub-directory name below needs at().
  entry.add_child("signals", signals);
  // structure is the document shared by the files of the interface, so the entry shows up in the
  // next structure.xml.
  putChild("root/" + subDirectoryName, structure, entry, nodePath, replace);
}

template <class T>
void CSVFile::writeStructure(bool timestamped) {
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    // For scope waves the timestamped flag chooses the long or short column list. Nothing is
    // replaced, so every write adds another entry, even under the same key.
    writeEntry("qxScopeWave", scopeSignals(timestamped), false);
  } else if constexpr (std::is_same_v<T, CorePwaWave> || std::is_same_v<T, CoreSweeperWave> ||
                       std::is_same_v<T, CoreSpectrumWave> || std::is_same_v<T, CoreAdvisorWave> ||
                       std::is_same_v<T, CoreVectorData>) {
    // These records describe themselves line by line; they get no entry.
  } else {
    // The table types ignore the timestamped argument; the layout alone decides on the timestamp
    // column.
    Layout const& layout = layoutOf<T>();
    pt::ptree signals;
    std::size_t n = 0;
    // The chunk number leads every line, whatever the type, and so is not part of the tables.
    addSignalToPt(signals, column(++n), "chunk", "uint64", "-");
    if (layout.timestampColumn) {
      addSignalToPt(signals, column(++n), "timestamp", "uint64", "ts");
    }
    for (Column const& c : layout.columns) {
      addSignalToPt(signals, column(++n), c.name, c.datatype, c.signal);
    }
    // Replacing keeps one entry per node in a sub-directory, with the counts of the latest write.
    writeEntry(layout.description, signals, true);
  }
}

// Appends the line of one chunk to the header file, preceded by the column names if the file is
// new. header may be null; its columns then stay empty.
void CSVFile::addChunkInfo(std::uint64_t sampleCount, ContinuousTime const& continuity,
                           std::shared_ptr<ChunkHeader> const& header) {
  std::ostream& out = headerStream;
  std::string const& sep = separator;
  if (newFile) {
    if (!headerFilenames.empty()) {
      // The names are separated by single spaces, with none at the front.
      headerFilenames += ' ';
    }
    headerFilenames += fileName(kHeaderSuffix);
    // The names must keep the order in which the values are streamed below, 10 from the chunk and
    // its continuity and 26 from the header. The size is spelled out, so a name removed without
    // lowering 36 would leave a null pointer at the end, which must not be streamed.
    static constexpr std::array<char const*, 36> kNames{
        "chunk_number",       "chunk_size",       "last_timestamp",    "fill_holes",         "min_delta",
        "data_loss",          "block_loss",       "rate_change",       "invalid_delta",      "trigger",
        "system_time",        "created_timestamp", "changed_timestamp", "flags",             "module_flags",
        "chunk_size_bytes",   "history_name",     "history_status",    "history_group_ndex", "history_color",
        "history_active_row", "sw-trigger_number", "grid_columns",     "grid_rows",          "grid_reserved",
        "grid_mode",          "grid_operation",   "grid_direction",    "grid_repetitions",   "grid_col_delta",
        "grid_col_offset",    "grid_row_delta",   "grid_row_offset",   "grid_bandwidth",     "grid_center",
        "grid_nenbw"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      out << (i == 0 ? "" : sep) << kNames[i];
    }
    out << '\n';
    // Keeps the names to one line per header file; later chunks add only their values.
    newFile = false;
  }
  // Gives an integer, so the output is 1 or 0 whatever the boolalpha setting of the stream.
  auto flag = [](bool b) { return b ? 1 : 0; };
  out << chunkCount << sep << sampleCount << sep << continuity.lastTimestamp << sep << flag(continuity.fillHoles)
      << sep << continuity.minDelta << sep << flag(continuity.dataLoss) << sep << flag(continuity.blockLoss) << sep
      << flag(continuity.rateChange) << sep << flag(continuity.invalidTimestamp) << sep << continuity.trigger << sep;
  if (header) {
    ChunkHeader const& h = *header;
    out << h.systemTime << sep << h.createdTimestamp << sep << h.changedTimestamp << sep << h.flags << sep
        << h.moduleFlags << sep << h.chunkSizeBytes << sep;
    // The name is free text, unlike the numbers around it, so it goes through put instead of
    // straight into the stream.
    put(out, Text{xmlUnescapeCopy(h.name)});
    out << sep << h.status << sep << h.groupIndex << sep << h.color << sep << h.activeRow << sep << h.triggerNumber
        << sep << h.gridCols << sep << h.gridRows << sep << h.gridReserved << sep
        << toString(static_cast<GridMode>(h.gridMode)) << sep << toString(static_cast<GridOperation>(h.gridOperation))
        << sep << toString(static_cast<GridDirection>(h.gridDirection)) << sep << h.gridRepetitions << sep
        << h.gridColDelta << sep << h.gridColOffset << sep << h.gridRowDelta << sep << h.gridRowOffset << sep
        << h.bandwidth << sep << h.center << sep << h.nenbw;
  } else {
    // Keeps the line at 36 columns: the part above has already written 10 values with a separator
    // after each, and 25 more separators bound the 26 empty fields.
    for (int i = 0; i < 25; ++i) {
      out << sep;
    }
  }
  out << '\n';
  // Flushing first makes a write error that was still hidden in the buffer show in the stream
  // state, which the check then looks at.
  out.flush();
  checkHeaderStream();
}

// writeStructure is defined in this source file but called from the node visitor, so each type
// visited there needs its line here or the program does not link. A new type also needs a layout
// or a branch in writeStructure.
template void CSVFile::writeStructure<CoreString>(bool);
template void CSVFile::writeStructure<std::string>(bool);
template void CSVFile::writeStructure<CoreInteger>(bool);
template void CSVFile::writeStructure<std::uint64_t>(bool);
template void CSVFile::writeStructure<CoreDemodSample>(bool);
template void CSVFile::writeStructure<CoreAuxInSample>(bool);
template void CSVFile::writeStructure<CoreDioSample>(bool);
template void CSVFile::writeStructure<CoreDouble>(bool);
template void CSVFile::writeStructure<CoreComplex>(bool);
template void CSVFile::writeStructure<CorePwaWave>(bool);
template void CSVFile::writeStructure<CoreScopeWave>(bool);
template void CSVFile::writeStructure<CoreTreeChange>(bool);
template void CSVFile::writeStructure<CoreSweeperWave>(bool);
template void CSVFile::writeStructure<CoreSpectrumWave>(bool);
template void CSVFile::writeStructure<CoreAdvisorWave>(bool);
template void CSVFile::writeStructure<CoreAsyncReply>(bool);
template void CSVFile::writeStructure<CoreVectorData>(bool);
template void CSVFile::writeStructure<CoreImpedanceSample>(bool);
template void CSVFile::writeStructure<CoreCounterSample>(bool);
template void CSVFile::writeStructure<CoreTriggerSample>(bool);

}  // namespace tolva
