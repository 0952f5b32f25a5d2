// The text form of a compensation set: a JSON document with upper-case keys in a fixed order, one member per
// line, written with 8 significant digits; read back tolerantly (keys in any case and order, unknown keys
// ignored, every trace checked).

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "modules/impedance/calib_traces.h"
#include "modules/impedance/json_flat.h"

namespace tolva {

namespace {

using Ptree = boost::property_tree::ptree;
using detail::FlatJson;
using boost::algorithm::iequals;

// Writes straight to a string stream, with the indentation as the only other state between calls.
// It does not track which member is the last: the caller passes each separator, and a wrong one
// makes the JSON invalid. Nested levels are objects whose destructors write the closing bracket.
class JsonWriter {
 public:
  enum BracketType { square = 0, brace = 1 };

  // Eight significant digits mean rounding: 98096604.616587 is written as 98096605, so a value
  // read back can differ from the one held in memory.
  JsonWriter() { stream_.precision(8); }

  // Opens the document's outermost braces and closes them when it goes.
  class BraceSet {
   public:
    explicit BraceSet(JsonWriter& writer) : writer_(writer) {
      writer_.stream_ << "{\n";
      writer_.indentation_ += 2;
    }
    // The closing brace is written here, so text() gives a complete document only after this
    // object is gone.
    ~BraceSet() {
      writer_.indentation_ -= 2;
      writer_.stream_ << "}\n";
    }
    // A copy would write the closing brace a second time.
    BraceSet(BraceSet const&) = delete;
    BraceSet& operator=(BraceSet const&) = delete;

   private:
    JsonWriter& writer_;
  };

  // An object or array, named unless the key is empty; closed with its separator when it goes.
  class CompoundElement {
   public:
    // The separator goes behind the closing bracket, so it must be known when the element is
    // opened, and it is kept by value until the destructor runs. An empty key serves the elements
    // of an array, which have no name.
    CompoundElement(JsonWriter& writer, std::string const& key, BracketType type, std::string separator)
        : writer_(writer),
          separator_(std::move(separator)),
          open_(type == square ? "[" : "{"),
          close_(type == square ? "]" : "}") {
      if (!key.empty()) writer_.stream_ << writer_.identifier(key, "") << "\n";
      writer_.stream_ << writer_.spaces() << open_ << "\n";
      writer_.indentation_ += 2;
    }
    ~CompoundElement() {
      writer_.indentation_ -= 2;
      writer_.stream_ << writer_.spaces() << close_ << separator_ << "\n";
    }
    CompoundElement(CompoundElement const&) = delete;
    CompoundElement& operator=(CompoundElement const&) = delete;

   private:
    JsonWriter& writer_;
    std::string separator_;
    std::string open_;
    std::string close_;
  };

  std::string identifier(std::string const& key, std::string const& s) const {
    return spaces() + "\"" + key + "\":" + s;
  }

  template <class T>
  std::ostream& element(std::string const& key, T value, std::string const& separator) {
    stream_ << identifier(key, " ");
    number(value);
    return stream_ << separator << "\n";
  }
  std::ostream& elementString(std::string const& key, std::string const& value, std::string const& separator) {
    return stream_ << identifier(key, " ") << "\"" << escaped(value) << "\"" << separator << "\n";
  }
  template <class T>
  std::ostream& elementArray(std::string const& key, std::vector<T> const& list, std::string const& separator) {
    stream_ << identifier(key, " ") << "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) stream_ << " ,";
      // Widening a float can show its rounding in the eighth digit: 0.3f is written as 0.30000001,
      // but 0.001f as 0.001.
      number(static_cast<double>(list[i]));
    }
    return stream_ << "]" << separator << "\n";
  }
  template <class T>
  std::ostream& elementPair(std::string const& key, std::pair<T, T> const& pair, std::string const& separator) {
    stream_ << identifier(key, " ");
    two(pair.first, pair.second);
    return stream_ << separator << "\n";
  }
  template <class T>
  std::ostream& elementArrayOfPairs(std::string const& key, std::vector<std::pair<T, T>> const& list,
                                    std::string const& separator) {
    stream_ << identifier(key, " ") << "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) stream_ << ", ";
      two(list[i].first, list[i].second);
    }
    return stream_ << "]" << separator << "\n";
  }
  std::ostream& elementComplexArray(std::string const& key, CalibTraces::ComplexList const& list,
                                    std::string const& separator) {
    stream_ << identifier(key, " ") << "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) stream_ << " ,";
      two(list[i].real(), list[i].imag());
    }
    return stream_ << "]" << separator << "\n";
  }

  std::string text() const { return stream_.str(); }

 private:
  std::string spaces() const { return std::string(indentation_, ' '); }

  // JSON has no form for NaN and infinity: they are written as null, which the reader takes as NaN.
  void number(double value) {
    if (std::isfinite(value)) {
      stream_ << value;
    } else {
      stream_ << "null";
    }
  }
  // Integers need overloads of their own: as a double, 123456789 would be rounded to eight digits
  // and written as 1.2345679e+08. An argument of type int matches none of the three better than
  // the others and does not compile.
  void number(std::uint32_t value) { stream_ << value; }
  void number(std::int64_t value) { stream_ << value; }
  void two(double first, double second) {
    stream_ << "[";
    number(first);
    stream_ << ", ";
    number(second);
    stream_ << "]";
  }

  // Texts are written with JSON escapes, so that a comment with quotes, backslashes or control characters
  // keeps the document valid and reads back as it was.
  static std::string escaped(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
      // Without the cast, bytes from 0x80 on are negative where char is signed and would be taken
      // for control characters; with it, the bytes of a UTF-8 text pass unchanged.
      auto const byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (byte < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
        out += buffer;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::ostringstream stream_;
  unsigned indentation_ = 0;
};

// The conversions of the document's texts to numbers are those of the property tree (a stream of the global
// locale reads the text, and all of it must be read); a read with a different outcome throws its
// ptree_bad_data. A text the flat reader marks as a number in the JSON grammar is converted by from_chars
// instead where that gives the same number: a result in range, every character read. The flat reader
// is used only while the global locale is the classic one, whose stream reads such a text as from_chars does.
template <class T>
T treeValue(std::string_view text) {
  return Ptree(std::string(text)).get_value<T>();
}

// Succeeds only if the whole text was used. For an integer, 1e3 stops after the 1 and gives false,
// and the caller falls back to treeValue, which then throws.
template <class T>
bool quickValue(std::string_view text, T& value) {
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A number of the document; null (a value the writer had no number for) is NaN.
template <class T>
T valueOf(Ptree const& node) {
  // Only floating-point types have a NaN to stand for null; for an integer key the text null goes
  // on to the conversion and throws.
  if constexpr (std::is_floating_point_v<T>) {
    if (node.empty() && node.data() == "null") return std::numeric_limits<T>::quiet_NaN();
  }
  return node.get_value<T>();
}

// Mirrors the property tree version: from_chars is tried only on a text marked as a number, and
// whatever it does not take completely goes through treeValue, with its exceptions.
template <class T>
T valueOf(FlatJson::Ref const& node) {
  if constexpr (std::is_floating_point_v<T>) {
    if (node.empty() && node.data() == "null") return std::numeric_limits<T>::quiet_NaN();
  }
  T value{};
  if (node.number() && quickValue(node.data(), value)) return value;
  return treeValue<T>(node.data());
}

// What a reading could not take as the document has it, a sentence each: the first few, and how many more.
class ReadNotes {
 public:
  void add(std::string text) {
    // The limit keeps a damaged table with thousands of bad values from returning as many
    // sentences; those beyond the fifth are only counted.
    if (notes_.size() < kKept) {
      notes_.push_back(std::move(text));
    } else {
      ++more_;
    }
  }
  // Eight notes come out as the first five and "(3 more.)". The list is moved out, so this is
  // called once, when the reading is done.
  std::vector<std::string> take() {
    if (more_ > 0) notes_.push_back("(" + std::to_string(more_) + " more.)");
    more_ = 0;
    return std::move(notes_);
  }

 private:
  static constexpr std::size_t kKept = 5;
  std::vector<std::string> notes_;
  std::size_t more_ = 0;
};

// How a pair or complex value of `count` elements (none: a bare number or text) is no pair.
std::string notAPair(std::size_t count) {
  // A bare number or text and an empty list all have no children, so they share one sentence; [1,
  // 2, 3] gives " holds 3 elements."
  if (count == 0) return " is no list of two numbers.";
  return " holds " + std::to_string(count) + (count == 1 ? " element." : " elements.");
}

template <class Tree>
void parseJsonVector(Tree const& member, std::vector<double>& list) {
  // Reads children only, so a bare number adds nothing here, unlike in parseRanges. An element
  // that is neither a number nor null throws and ends the reading.
  for (auto const& child : member) list.push_back(valueOf<double>(child.second));
}

// `where` names the pair in a note: "OPENRC of trace 1".
template <class Tree, class Where>
CalibTraces::Pair parseJsonPair(Tree const& value, ReadNotes& notes, Where const& where) {
  // A pair of the wrong length becomes two NaN and a note, and the reading goes on; an element
  // that cannot be converted throws instead. The callable where puts its text together only when a
  // note needs it.
  if (value.size() != 2) {
    TOLVA_LOG(error) << "Illegal data pair in JSON.";
    notes.add("Illegal data pair in JSON: " + where() + notAPair(value.size()));
    return {std::nan(""), std::nan("")};
  }
  auto it = value.begin();
  double const first = valueOf<double>(it->second);
  ++it;
  return {first, valueOf<double>(it->second)};
}

template <class Tree>
void parseJsonVectorOfPairs(Tree const& member, std::vector<CalibTraces::Pair>& list, ReadNotes& notes,
                            std::string_view key) {
  std::size_t entry = 0;
  for (auto const& child : member) {
    ++entry;
    list.push_back(parseJsonPair(child.second, notes,
                                 [&] { return "entry " + std::to_string(entry) + " of " + std::string(key); }));
  }
}

template <class Tree>
void parseJsonImpedance(Tree const& member, CalibTraces::ComplexList& list, ReadNotes& notes, std::string_view key,
                        std::size_t traceNumber) {
  list.reserve(list.size() + member.size());
  std::size_t number = 0;
  for (auto const& child : member) {
    ++number;
    auto const& value = child.second;
    if (value.size() != 2) {
      TOLVA_LOG(error) << "Illegal impedance value in JSON.";
      notes.add("Illegal impedance value in JSON: value " + std::to_string(number) + " of " + std::string(key) +
                " in trace " + std::to_string(traceNumber) + notAPair(value.size()));
      // The bad value keeps its place as NaN: value k belongs to frequency k, and leaving it out
      // would shift the values behind it by one point.
      list.emplace_back(std::nan(""), std::nan(""));
      continue;
    }
    auto it = value.begin();
    double const re = valueOf<double>(it->second);
    ++it;
    list.emplace_back(re, valueOf<double>(it->second));
  }
}

// A range list: its elements, or a bare number as one element; an empty list adds nothing.
template <class Tree>
void parseRanges(Tree const& member, std::vector<float>& list) {
  // Children mean a filled list. Without children, a bare number still carries its text, while []
  // has neither and falls through both branches.
  if (!member.empty()) {
    for (auto const& child : member) list.push_back(valueOf<float>(child.second));
  } else if (!member.data().empty()) {
    list.push_back(valueOf<float>(member));
  }
}

template <class Tree>
std::string text(Tree const& member) {
  // xmlEscapeCritical is handed a copy of the member's text, so the tree itself stays as it was
  // read.
  std::string value(member.data());
  xmlEscapeCritical(value);
  return value;
}

ImpedanceCalibMode modeOf(std::string const& text) {
  static std::pair<char const*, ImpedanceCalibMode> const modes[] = {
      {"S", ImpedanceCalibMode::s},     {"O", ImpedanceCalibMode::o},     {"SO", ImpedanceCalibMode::so},
      {"L", ImpedanceCalibMode::l},     {"SL", ImpedanceCalibMode::sl},   {"OL", ImpedanceCalibMode::ol},
      {"SOL", ImpedanceCalibMode::sol}, {"LLL", ImpedanceCalibMode::lll}, {"INTERNAL", ImpedanceCalibMode::internal}};
  for (auto const& [name, mode] : modes) {
    if (iequals(text, name)) return mode;
  }
  // An unknown mode is no error here and gives none, whereas inputOf throws for an unknown input.
  return ImpedanceCalibMode::none;
}

// Maps the name of an input to its number: the name passed as own is 0, AUXIN1 is 8 and AUXIN2 is
// 9, for current and voltage alike. Case does not matter, and another text throws with the message
// the caller gave.
std::int64_t inputOf(std::string const& text, char const* own, char const* error) {
  if (iequals(text, own)) return 0;
  if (iequals(text, "AUXIN1")) return 8;
  if (iequals(text, "AUXIN2")) return 9;
  BOOST_THROW_EXCEPTION(Exception(error));
}

template <class Tree>
CalibTraces::CalibHeader parseHeader(Tree const& tree, std::string const& deviceSerial, ReadNotes& notes) {
  // Starts from a fresh header, so a key the document lacks leaves the member's initial value and
  // not one from an earlier reading.
  CalibTraces::CalibHeader header;
  for (auto const& [key, member] : tree) {
    if (iequals(key, "MODE")) {
      header.mode = modeOf(text(member));
    } else if (iequals(key, "VERSION")) {
      header.version = valueOf<std::uint32_t>(member);
    } else if (iequals(key, "TIME")) {
      header.time = text(member);
    } else if (iequals(key, "DEVICE")) {
      header.device = text(member);
      TOLVA_LOG(status) << "Found device: " << header.device;
      if (header.mode == ImpedanceCalibMode::internal && !iequals(header.device, deviceSerial)) {
        BOOST_THROW_EXCEPTION(Exception("Internal calibration cannot be transferred between devices."));
      }
    } else if (iequals(key, "COMMENT")) {
      header.comment = text(member);
    } else if (iequals(key, "PREAMP")) {
      header.preamp = text(member);
    } else if (iequals(key, "LASTINTERNALCALIB")) {
      header.lastInternalCalib = text(member);
    } else if (iequals(key, "START")) {
      header.start = valueOf<double>(member);
    } else if (iequals(key, "STOP")) {
      header.stop = valueOf<double>(member);
    } else if (iequals(key, "POINTS")) {
      header.points = valueOf<std::int64_t>(member);
    } else if (iequals(key, "COMPDELAY")) {
      parseJsonVector(member, header.compDelay);
    } else if (iequals(key, "FREQLIMIT4T")) {
      parseJsonVectorOfPairs(member, header.freqLimit4T, notes, key);
    } else if (iequals(key, "FREQLIMIT2T")) {
      parseJsonVectorOfPairs(member, header.freqLimit2T, notes, key);
    } else if (iequals(key, "CURRENTINPUT")) {
      header.currentInput = inputOf(text(member), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (iequals(key, "VOLTAGEINPUT")) {
      header.voltageInput = inputOf(text(member), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  return header;
}

template <class Tree>
void parseCondition(Tree const& tree, CalibTraces::CalibTrace& trace, ReadNotes& notes, std::size_t traceNumber) {
  // One bit for each 2-terminal pair found: 1, 2 and 4, together 7. With SHORT2TRL and LOAD2TRC
  // alone it is 5, and all three pairs are replaced, the two read ones included. Setting bits
  // instead of counting keeps a repeated key from passing for a missing one.
  int twoTerminalPairs = 0;
  for (auto const& [key, member] : tree) {
    std::string_view const name = key;
    auto const where = [&] { return std::string(name) + " of trace " + std::to_string(traceNumber); };
    if (iequals(key, "FLAGS")) {
      trace.flags = valueOf<std::uint32_t>(member);
    } else if (iequals(key, "VOLTAGECHANNEL")) {
      trace.voltageChannel = valueOf<std::uint32_t>(member);
    } else if (iequals(key, "VOLTAGERANGES")) {
      parseRanges(member, trace.voltageRanges);
    } else if (iequals(key, "CURRENTCHANNEL")) {
      trace.currentChannel = valueOf<std::uint32_t>(member);
    } else if (iequals(key, "CURRENTRANGES")) {
      parseRanges(member, trace.currentRanges);
    } else if (iequals(key, "OUTPUTCHANNEL")) {
      trace.outputChannel = valueOf<std::uint32_t>(member);
    } else if (iequals(key, "EXTVOLTAGEGAIN")) {
      trace.extVoltageGain = valueOf<float>(member);
    } else if (iequals(key, "EXTCURRENTGAIN")) {
      trace.extCurrentGain = valueOf<float>(member);
    } else if (iequals(key, "VOLTAGEOFFSET")) {
      trace.voltageOffset = valueOf<double>(member);
    } else if (iequals(key, "CURRENTOFFSET")) {
      trace.currentOffset = valueOf<double>(member);
    } else if (iequals(key, "SHORTRL")) {
      trace.shortRL = parseJsonPair(member, notes, where);
    } else if (iequals(key, "OPENRC")) {
      trace.openRC = parseJsonPair(member, notes, where);
    } else if (iequals(key, "LOADRC")) {
      trace.loadRC = parseJsonPair(member, notes, where);
    } else if (iequals(key, "SHORT2TRL")) {
      trace.short2TRL = parseJsonPair(member, notes, where);
      twoTerminalPairs |= 1;
    } else if (iequals(key, "OPEN2TRC")) {
      trace.open2TRC = parseJsonPair(member, notes, where);
      twoTerminalPairs |= 2;
    } else if (iequals(key, "LOAD2TRC")) {
      trace.load2TRC = parseJsonPair(member, notes, where);
      twoTerminalPairs |= 4;
    }
  }
  // A condition without all three 2-terminal pairs takes the 4-terminal ones for them.
  if (twoTerminalPairs != 7) {
    // Done after the loop because the keys come in any order: the 4-terminal pairs may stand
    // behind the 2-terminal ones.
    trace.short2TRL = trace.shortRL;
    trace.open2TRC = trace.openRC;
    trace.load2TRC = trace.loadRC;
  }
}

template <class Tree>
void parseData(Tree const& tree, CalibTraces::CalibTrace& trace, ReadNotes& notes, std::size_t traceNumber) {
  // LOAD0, LOAD1 and LOAD2 are taken as other names for SHORT, OPEN and LOAD whatever the mode, so
  // no header is needed here. Values are appended: with 201 values each under LOAD and LOAD2,
  // loadData holds 402, which noteIncomplete reports against 201 frequencies.
  for (auto const& [key, member] : tree) {
    if (iequals(key, "FREQUENCY")) {
      parseJsonVector(member, trace.frequency);
    } else if (iequals(key, "LOAD") || iequals(key, "LOAD2")) {
      parseJsonImpedance(member, trace.loadData, notes, key, traceNumber);
    } else if (iequals(key, "OPEN") || iequals(key, "LOAD1")) {
      parseJsonImpedance(member, trace.openData, notes, key, traceNumber);
    } else if (iequals(key, "SHORT") || iequals(key, "LOAD0")) {
      parseJsonImpedance(member, trace.shortData, notes, key, traceNumber);
    } else if (iequals(key, "COMMONMODE")) {
      parseJsonImpedance(member, trace.commonModeData, notes, key, traceNumber);
    } else if (iequals(key, "SHORT2PT")) {
      parseJsonImpedance(member, trace.short2PtData, notes, key, traceNumber);
    } else if (iequals(key, "LOAD2PT")) {
      parseJsonImpedance(member, trace.load2PtData, notes, key, traceNumber);
    }
  }
}

// The six data lists of a trace in document order, each with its key ("LOAD2" to "LOAD0" for the first three
// in mode LLL).
std::array<std::pair<char const*, CalibTraces::ComplexList const*>, 6> dataLists(CalibTraces::CalibTrace const& trace,
                                                                                 bool lll) {
  // The pointers refer into the trace passed in, so the result must not outlive it. The writer and
  // noteIncomplete both take their keys from here, so a note names a list as the writer would.
  return {{{lll ? "LOAD2" : "LOAD", &trace.loadData},
           {lll ? "LOAD1" : "OPEN", &trace.openData},
           {lll ? "LOAD0" : "SHORT", &trace.shortData},
           {"COMMONMODE", &trace.commonModeData},
           {"SHORT2PT", &trace.short2PtData},
           {"LOAD2PT", &trace.load2PtData}}};
}

// One NaN in a real part is enough to drop the whole list from the written document; imaginary
// parts are not looked at. An empty list has none and is written as [].
bool hasNaNReal(CalibTraces::ComplexList const& list) {
  for (auto const& value : list) {
    if (std::isnan(value.real())) return true;
  }
  return false;
}

}  // namespace

// Builds the text in nested scopes: leaving a block closes its bracket, and what was opened last
// closes first, so the order of the declarations is the structure of the document. A set without
// traces still gives valid JSON, with an empty HEADER and an empty TRACES. The content of out is
// replaced, not extended.
void CalibTraces::calibTracesToJson(std::vector<unsigned char>& out) const {
  JsonWriter writer;
  {
    JsonWriter::BraceSet document(writer);
    {
      // Its block ends before TRACES is opened; without that, TRACES would be written inside
      // HEADER.
      JsonWriter::CompoundElement head(writer, "HEADER", JsonWriter::brace, ",");
      if (!traces.empty()) {
        writer.elementString("MODE", impedanceCalibrationModeToString(header.mode), ",");
        writer.element("VERSION", header.version, ",");
        writer.elementString("TIME", header.time, ",");
        writer.elementString("DEVICE", header.device, ",");
        writer.elementString("COMMENT", header.comment, ",");
        writer.elementString("PREAMP", header.preamp, ",");
        writer.elementString("LASTINTERNALCALIB", header.lastInternalCalib, ",");
        writer.element("START", header.start, ",");
        writer.element("STOP", header.stop, ",");
        writer.element("POINTS", header.points, ",");
        writer.elementArray("COMPDELAY", header.compDelay, ",");
        writer.elementArrayOfPairs("FREQLIMIT4T", header.freqLimit4T, ",");
        writer.elementArrayOfPairs("FREQLIMIT2T", header.freqLimit2T, ",");
        writer.elementString("CURRENTINPUT", impedanceCurrentInputNumberToString(header.currentInput), ",");
        writer.elementString("VOLTAGEINPUT", impedanceVoltageInputNumberToString(header.voltageInput), "");
      }
    }
    JsonWriter::CompoundElement list(writer, "TRACES", JsonWriter::square, "");
    bool const lll = header.mode == ImpedanceCalibMode::lll;
    for (size_t t = 0; t < traces.size(); ++t) {
      auto const& trace = traces[t];
      JsonWriter::CompoundElement element(writer, "", JsonWriter::brace, t + 1 < traces.size() ? "," : "");
      {
        JsonWriter::CompoundElement condition(writer, "CONDITION", JsonWriter::brace, ",");
        writer.element("FLAGS", trace.flags, ",");
        writer.element("VOLTAGECHANNEL", trace.voltageChannel, ",");
        writer.elementArray("VOLTAGERANGES", trace.voltageRanges, ",");
        writer.element("CURRENTCHANNEL", trace.currentChannel, ",");
        writer.elementArray("CURRENTRANGES", trace.currentRanges, ",");
        writer.element("OUTPUTCHANNEL", trace.outputChannel, ",");
        writer.element("EXTVOLTAGEGAIN", static_cast<double>(trace.extVoltageGain), ",");
        writer.element("EXTCURRENTGAIN", static_cast<double>(trace.extCurrentGain), ",");
        writer.element("VOLTAGEOFFSET", trace.voltageOffset, ",");
        writer.element("CURRENTOFFSET", trace.currentOffset, ",");
        writer.elementPair("SHORTRL", trace.shortRL, ",");
        writer.elementPair("OPENRC", trace.openRC, ",");
        writer.elementPair("LOADRC", trace.loadRC, ",");
        writer.elementPair("SHORT2TRL", trace.short2TRL, ",");
        writer.elementPair("OPEN2TRC", trace.open2TRC, ",");
        writer.elementPair("LOAD2TRC", trace.load2TRC, "");
      }
      // Declared after element and so destroyed before it: the brace of TRACE closes ahead of the
      // one around the whole trace.
      JsonWriter::CompoundElement data(writer, "TRACE", JsonWriter::brace, "");
      // Which lists are written must be settled first, since the last member takes no comma. With
      // only loadData and openData left, LOAD gets one and OPEN does not; with none left,
      // FREQUENCY gets none either.
      std::vector<std::pair<char const*, ComplexList const*>> written;
      for (auto const& entry : dataLists(trace, lll)) {
        if (!hasNaNReal(*entry.second)) written.push_back(entry);
      }
      writer.elementArray("FREQUENCY", trace.frequency, written.empty() ? "" : ",");
      for (size_t i = 0; i < written.size(); ++i) {
        writer.elementComplexArray(written[i].first, *written[i].second, i + 1 < written.size() ? "," : "");
      }
    }
  }
  // The block above has ended, so the closing brackets are all in the stream.
  auto const text = writer.text();
  out.assign(text.begin(), text.end());
}

namespace {

// Notes the data lists of a read trace that do not match its frequencies, and why the trace check will leave
// it out if it will; the check then pads or refuses it.
void noteIncomplete(CalibTraces::CalibTrace const& trace, std::size_t traceNumber, bool lll, ReadNotes& notes) {
  // Only describes the trace and changes nothing in it. An empty list is not noted, but 200 values
  // for 201 frequencies are. A trace without frequencies gets that one note, and one that lacks
  // both kinds of range gets the note on the voltage range alone.
  std::string const number = std::to_string(traceNumber);
  auto const n = trace.frequency.size();
  if (n == 0) {
    notes.add("Trace " + number + " is left out: it has no frequencies.");
    return;
  }
  for (auto const& [name, list] : dataLists(trace, lll)) {
    if (!list->empty() && list->size() != n) {
      notes.add("The " + std::string(name) + " data of trace " + number + " hold " + std::to_string(list->size()) +
                " values for its " + std::to_string(n) + " frequencies.");
    }
  }
  if (trace.voltageRanges.empty()) {
    notes.add("Trace " + number + " is left out: it has no voltage range.");
  } else if (trace.currentRanges.empty()) {
    notes.add("Trace " + number + " is left out: it has no current range.");
  }
}

// The common reading for both kinds of tree. The old traces go first, and the header is replaced
// only if the document has a HEADER. Exceptions from a conversion or from parseHeader pass
// through, so the set can be left with only the traces read until then.
template <class Tree>
std::vector<std::string> readDocument(CalibTraces& set, Tree const& tree, std::string const& deviceSerial) {
  ReadNotes notes;
  set.traces.clear();
  std::size_t traceNumber = 0;
  for (auto const& [key, member] : tree) {
    if (iequals(key, "HEADER")) {
      set.header = parseHeader(member, deviceSerial, notes);
      // Both tables must hold eight pairs. With eight in one and seven in the other, or with a key
      // absent, the defaults are written for the header just read.
      if (set.header.freqLimit4T.size() != 8 || set.header.freqLimit2T.size() != 8) {
        set.writeDefaultFreqLimitsMinimumCurrentRange();
      }
    } else if (iequals(key, "TRACES")) {
      for (auto const& element : member) {
        // Refused traces are counted too, so the number in a note is the trace's place in the
        // document, not in set.traces.
        ++traceNumber;
        CalibTraces::CalibTrace trace;
        for (auto const& [part, value] : element.second) {
          if (iequals(part, "CONDITION")) {
            parseCondition(value, trace, notes, traceNumber);
          } else if (iequals(part, "TRACE")) {
            parseData(value, trace, notes, traceNumber);
          }
        }
        // Must come before checkCalibTrace, whose padding would hide which lists were short.
        noteIncomplete(trace, traceNumber, set.header.mode == ImpedanceCalibMode::lll, notes);
        if (!CalibTraces::checkCalibTrace(trace)) continue;
        // precalc runs on the stored trace, since the local one has given up its lists in the
        // move.
        set.traces.push_back(std::move(trace));
        set.traces.back().precalc();
      }
    }
  }
  return notes.take();
}

}  // namespace

namespace detail {

// Takes what the flat reader does not. Nesting beyond the limit throws, while text that is not
// JSON comes back as a sentence and leaves the set as it was, because readDocument has not run
// yet. A ptree_bad_data from a failed conversion in readDocument is not caught here.
std::vector<std::string> parseCalibTraceJsonTree(CalibTraces& set, std::vector<unsigned char> const& data,
                                                 std::string const& deviceSerial) {
  if (data.empty()) return {};
  // The property tree reader recurses once per level: a file nested deep enough would end the thread.
  if (jsonNestsDeeperThan(std::string_view(reinterpret_cast<char const*>(data.data()), data.size()),
                          kMaxFlatJsonDepth)) {
    BOOST_THROW_EXCEPTION(QXAPIException("The file nests objects and arrays deeper than " +
                                         std::to_string(kMaxFlatJsonDepth) + " levels."));
  }
  Ptree tree;
  try {
    std::istringstream stream(std::string(data.begin(), data.end()));
    boost::property_tree::read_json(stream, tree);
  } catch (boost::property_tree::json_parser_error const& e) {
    TOLVA_LOG(error) << e.what();
    std::string const line = e.line() > 0 ? "line " + std::to_string(e.line()) + ": " : "";
    return {"The text is not valid JSON (" + line + e.message() + ")."};
  }
  return readDocument(set, tree, deviceSerial);
}

}  // namespace detail

std::vector<std::string> CalibTraces::parseCalibTraceJSON(std::vector<unsigned char> const& data,
                                                          std::string const& deviceSerial) {
  // Empty data is no error: no notes are returned, and the traces and the header stay as they are.
  if (data.empty()) return {};
  // The flat reader reads what the property tree reader reads, to the same tree, a good deal faster; the
  // property tree reads the rest (and reports what is not JSON).
  if (std::locale() == std::locale::classic()) {
    FlatJson flat;
    // A false from read is no verdict on the text: the property tree then reads it from the start,
    // and nothing in the set has changed yet. readDocument is called inside this block, while flat
    // and the data it was read from are still alive.
    if (flat.read(std::string_view(reinterpret_cast<char const*>(data.data()), data.size()))) {
      return readDocument(*this, flat.root(), deviceSerial);
    }
  }
  return detail::parseCalibTraceJsonTree(*this, data, deviceSerial);
}

}  // namespace tolva
