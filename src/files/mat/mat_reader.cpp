/*
 * Reads MAT elements from a stream back into the element tree. deserializeElement expects the
 * stream at an element tag, loads that element whole and hands it to Parser, which inflates
 * compressed data and descends through nested arrays. Each level works on a Cursor bounded by its
 * enclosing element, so sizes claimed by a tag are checked before data is touched. The
 * createElement functions supply typed shells from a tag or from array flags, and Parser fills
 * them with copies, so no element refers to the read buffers afterwards. Numbers are copied in the
 * byte order of the machine, and malformed input ends in an exception.
 */
#include "files/mat/mat_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace {

// Bounds the recursion of Parser::element. It lies above the 200 path levels the writer accepts,
// which leaves room for the records inside a leaf.
constexpr std::size_t kMaxNesting = 256;

[[noreturn]] void fail(std::string const& message) { BOOST_THROW_EXCEPTION(Exception(message)); }

// 5 bytes need 3 more and 13 also need 3; the outer remainder turns the 8 that a multiple of 8
// would give into 0.
std::uint64_t paddingFor(std::uint64_t bytes) { return (8 - bytes % 8) % 8; }

// A bounded view of bytes already in memory; every read is checked against its end.
struct Cursor {
  char const* pos;
  char const* end;

  std::size_t left() const { return static_cast<std::size_t>(end - pos); }
  // Compares with the bytes left instead of computing pos + n, which could point beyond the
  // buffer. On failure pos has not moved. The returned pointer is a view and is valid only as long
  // as the buffer.
  char const* take(std::size_t n, char const* what) {
    if (n > left()) {
      fail(std::string("MAT element is cut short: ") + what + " needs " + std::to_string(n) + " bytes, " +
           std::to_string(left()) + " remain in the enclosing element.");
    }
    char const* p = pos;
    pos += n;
    return p;
  }
  std::uint32_t word(char const* what) {
    std::uint32_t v;
    std::memcpy(&v, take(4, what), 4);
    return v;
  }
};

// A tag as read: small data elements are unpacked, their data bytes kept.
struct RawTag {
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  bool small = false;
  char smallBytes[4] = {};

  MATTag toTag() const {
    MATTag tag{type, bytes, small, 0};
    if (small) std::memcpy(&tag.smallData, smallBytes, 4);
    return tag;
  }
};

// Needs 8 readable bytes at p. A nonzero upper half of the first word marks the small form:
// 0x00020004 means type 4 with 2 data bytes, held in the second word. Otherwise the first word is
// the type and the second the byte count.
RawTag parseTag(char const* p) {
  RawTag tag;
  std::uint32_t first;
  std::memcpy(&first, p, 4);
  if (first >= 0x10000) {
    tag.small = true;
    tag.type = first & 0xFFFF;
    tag.bytes = first >> 16;
    std::memcpy(tag.smallBytes, p + 4, 4);
    // A small element has 4 bytes of room, so a first word such as 0x00050001, claiming 5, would
    // lead reads past its data.
    if (tag.bytes > 4) {
      fail("MAT small data element claims " + std::to_string(tag.bytes) + " bytes; at most 4 fit.");
    }
  } else {
    tag.type = first;
    std::memcpy(&tag.bytes, p + 4, 4);
  }
  return tag;
}

// One subelement: its tag and a view of its data (inside the tag for a small
// element). The padding after a normal element is consumed where present.
struct Sub {
  RawTag tag;
  char const* data;
  std::size_t size;
};

Sub readSub(Cursor& c, char const* what) {
  Sub sub;
  sub.tag = parseTag(c.take(8, what));
  if (sub.tag.small) {
    // take() has already moved past the 8-byte tag, so its last 4 bytes start at pos - 4. Pointing
    // into the buffer instead of at smallBytes keeps the view valid when sub is returned. A small
    // element has no padding to skip.
    sub.data = c.pos - 4;
    sub.size = sub.tag.bytes;
    return sub;
  }
  sub.data = c.take(sub.tag.bytes, what);
  sub.size = sub.tag.bytes;
  // Limited to what is left, because the last subelement may end without its padding. A 5-byte
  // element normally takes 8 + 5 + 3 = 16 bytes.
  c.take(std::min<std::size_t>(paddingFor(sub.tag.bytes), c.left()), what);
  return sub;
}

template <class T>
void copyValues(Sub const& sub, std::vector<T>& out, char const* what) {
  MATTag const tag = sub.tag.toTag();
  std::size_t const width = tag.valueSize();
  // Has to come before the remainder and the division below, which would divide by zero for a type
  // without a value width.
  if (width == 0) fail("Not supported data type for numeric element.");
  if (width != sizeof(T)) {
    fail(std::string("MAT ") + what + " stores " + std::to_string(width) + "-byte values, not " +
         std::to_string(sizeof(T)) + "-byte ones.");
  }
  if (sub.size % width != 0) {
    fail(std::string("MAT ") + what + " of " + std::to_string(sub.size) + " bytes is not a whole number of " +
         std::to_string(width) + "-byte values.");
  }
  // 12 bytes of 4-byte values give 3 entries. Empty data skips the copy, since an empty vector may
  // have no storage to point to.
  out.resize(sub.size / width);
  if (!out.empty()) std::memcpy(out.data(), sub.data, sub.size);
}

// The caller must have checked that the data holds n values of type S. Each is copied out by
// memcpy because the data may not be aligned for S, as in a small element, where it starts 4 bytes
// into the tag. The types used here all convert to double exactly.
template <class S>
void convertTo(Sub const& sub, std::size_t n, std::vector<double>& out) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    S v;
    std::memcpy(&v, sub.data + i * sizeof(S), sizeof(S));
    out[i] = static_cast<double>(v);
  }
}

// Reads one numeric part of `n` values of an array of element type T.
template <class T>
void readPart(Cursor& c, std::size_t n, MATTag& partTag, std::vector<T>& data, std::uint64_t& byteCount,
              std::uint64_t& padding) {
  Sub const sub = readSub(c, "array data");
  partTag = sub.tag.toTag();
  // The width is taken from a tag with the small flag cleared, so the small and the normal form of
  // a type give the same width.
  MATTag const plain{sub.tag.type, sub.tag.bytes, false, 0};
  std::size_t const width = plain.valueSize();
  // Doubles may be stored in a narrower type: three values as miUINT8 take 3 bytes and are widened
  // while reading. The type is checked before the size so that an unsupported one is reported as
  // such.
  if constexpr (std::is_same_v<T, double>) {
    switch (sub.tag.type) {
      case miUINT8:
      case miINT16:
      case miUINT16:
      case miINT32:
      case miDOUBLE: break;
      default: BOOST_THROW_EXCEPTION(QXAPIException("Unsupported compression method of double values."));
    }
  }
  if (width != 0 && sub.size != n * width) {
    fail("MAT array part of " + std::to_string(sub.size) + " bytes does not hold " + std::to_string(n) + " values.");
  }
  if constexpr (std::is_same_v<T, double>) {
    switch (sub.tag.type) {
      case miUINT8: convertTo<std::uint8_t>(sub, n, data); break;
      case miINT16: convertTo<std::int16_t>(sub, n, data); break;
      case miUINT16: convertTo<std::uint16_t>(sub, n, data); break;
      case miINT32: convertTo<std::int32_t>(sub, n, data); break;
      case miDOUBLE: convertTo<double>(sub, n, data); break;
      default: BOOST_THROW_EXCEPTION(QXAPIException("Unsupported compression method of double values."));
    }
  } else {
    // Compares the value width, not the type code. A type without a width skipped the size check
    // above and is refused here, as 0 never equals sizeof(T).
    if (width != sizeof(T)) {
      fail("MAT array of " + std::to_string(sizeof(T)) + "-byte values stores its data as type " +
           std::to_string(sub.tag.type) + ".");
    }
    data.resize(n);
    if (n > 0) std::memcpy(data.data(), sub.data, sub.size);
  }
  // Describes the values as held in memory, not as stored: three doubles read from 3 bytes give a
  // byte count of 24 and no padding. partTag still holds the stored form.
  byteCount = n * sizeof(T);
  padding = paddingFor(byteCount);
}

class Parser {
 public:
  explicit Parser(std::size_t inflateLimit) : inflateLimit_(inflateLimit) {}

  // An element inside a body already in memory.
  MATBase::Ptr_t element(Cursor& c) {
    if (++depth_ > kMaxNesting) fail("MAT elements are nested more than " + std::to_string(kMaxNesting) + " deep.");
    // Lowers the depth again on every return below and when a nested element throws. Without it,
    // siblings would add up and a wide but flat array would reach the limit.
    struct Leave {
      std::size_t& d;
      ~Leave() { --d; }
    } leave{depth_};

    RawTag const tag = parseTag(c.take(8, "element tag"));
    if (tag.type == miCOMPRESSED && !tag.small) {
      std::vector<char> payload(c.take(tag.bytes, "compressed element"), c.pos);
      c.take(std::min<std::size_t>(paddingFor(tag.bytes), c.left()), "padding");
      return inflated(payload);
    }
    // Only complete elements are built here. The callers append the result as it comes, so a small
    // element in a cell or field position leaves a null child.
    if (tag.small) return nullptr;
    // The body gets its own end, so a child cannot read into its parent's next element whatever
    // its tag claims. The outer cursor moves past the whole body, even if parts of it stay unread.
    Cursor body{c.take(tag.bytes, "element"), nullptr};
    body.end = body.pos + tag.bytes;
    c.take(std::min<std::size_t>(paddingFor(tag.bytes), c.left()), "padding");
    if (tag.type == miMATRIX) return array(body);
    return numeric(tag, body);
  }

  // Runs through everything in the inflated data and returns the last element, or null if there
  // was none. The buffer may go out of scope on return because elements copy what they keep.
  MATBase::Ptr_t inflated(std::vector<char> const& payload) {
    std::vector<char> plain;
    decompressVector(payload, plain, inflateLimit_);
    Cursor c{plain.data(), plain.data() + plain.size()};
    MATBase::Ptr_t last;
    while (c.left() > 0) last = element(c);
    return last;
  }

  // createElement picks the type from the tag and throws for types it does not know. Its shell has
  // a byte count of 0, so the stored tag and sizes are set here with the data.
  MATBase::Ptr_t numeric(RawTag const& raw, Cursor& body) {
    MATBase::Ptr_t made = createElement(raw.toTag());
    Sub const sub{raw, body.pos, body.left()};
    visitNumeric(*made, [&](auto& n) {
      copyValues(sub, n.data, "numeric element");
      n.tag = raw.toTag();
      n.byteCount = raw.bytes;
      n.padding = paddingFor(raw.bytes);
    });
    return made;
  }

  // The subelements come in a fixed order: flags, dimensions, name, then contents. Each readSub
  // moves the cursor to the next one, so the reads cannot be reordered.
  MATBase::Ptr_t array(Cursor& c) {
    Sub const flagsSub = readSub(c, "array flags");
    if (flagsSub.size < 8) fail("MAT array flags hold " + std::to_string(flagsSub.size) + " bytes, not 8.");
    std::uint32_t words[2];
    std::memcpy(words, flagsSub.data, 8);
    MATFlags flags(words[0]);
    flags.nzmax = words[1];
    // The shell holds nothing but its flags. Dimensions and name are appended below, giving three
    // children before any contents.
    MATBase::Ptr_t shell = createElement(flags);

    Sub const dimsSub = readSub(c, "array dimensions");
    // Two 32-bit dimensions take 8 bytes; an array with three has 12 and is refused.
    if (dimsSub.size != 8) {
      fail("MAT array dimensions of " + std::to_string(dimsSub.size) + " bytes: only two dimensions are read.");
    }
    std::int32_t dims[2];
    std::memcpy(dims, dimsSub.data, 8);
    // Must precede the casts, which would turn a negative dimension into a huge unsigned one.
    if (dims[0] < 0 || dims[1] < 0) fail("MAT array dimensions are negative.");
    auto dimension = std::make_shared<MATDimension>(static_cast<std::uint64_t>(dims[0]),
                                                    static_cast<std::uint64_t>(dims[1]));
    Sub const nameSub = readSub(c, "array name");
    auto name = std::make_shared<MATName>();
    name->name.assign(nameSub.data, nameSub.size);
    name->padding = paddingFor(nameSub.size);
    shell->children.push_back(dimension);
    shell->children.push_back(name);
    std::uint64_t const rows = static_cast<std::uint64_t>(dims[0]);
    std::uint64_t const columns = static_cast<std::uint64_t>(dims[1]);
    // Both factors are below 2^31, so the product stays below 2^62 and cannot overflow.
    std::uint64_t const count = rows * columns;
    // Every value, field value or cell takes at least one byte of the body.
    if (count > c.left()) {
      fail("MAT array of " + std::to_string(rows) + " x " + std::to_string(columns) + " has only " +
           std::to_string(c.left()) + " bytes of data.");
    }

    if (auto* st = dynamic_cast<MATStruct*>(shell.get())) {
      readStruct(*st, c, rows, columns);
    } else if (auto* cell = dynamic_cast<MATCell*>(shell.get())) {
      cell->rows = rows;
      cell->columns = columns;
      // Taken before the cells are appended, it counts flags, dimensions and name. It is 3, which
      // is also the position of the first cell among the children.
      cell->subelementCount = cell->children.size();
      for (std::uint64_t i = 0; i < count; ++i) {
        if (c.left() == 0) fail("MAT cell array of " + std::to_string(count) + " cells ends after " + std::to_string(i) + ".");
        cell->children.push_back(element(c));
      }
    } else if (auto* text = dynamic_cast<MATString*>(shell.get())) {
      readText(*text, c, count);
    } else {
      visitArray(*shell, [&](auto& a) {
        readPart(c, count, a.realTag, a.realData, a.realByteCount, a.realPadding);
        // The imaginary part follows the real one as a subelement of its own and must hold the
        // same number of values.
        if (a.isComplex) readPart(c, count, a.imaginaryTag, a.imaginaryData, a.imaginaryByteCount, a.imaginaryPadding);
      });
    }
    return shell;
  }

 private:
  void readStruct(MATStruct& st, Cursor& c, std::uint64_t rows, std::uint64_t columns) {
    Sub const lengthSub = readSub(c, "field name length");
    std::vector<std::uint32_t> length;
    copyValues(lengthSub, length, "field name length");
    // The first value is used next, so it has to exist. A length of 0 would divide by zero in the
    // size check and keep the name loop from advancing.
    if (length.empty()) fail("MAT field name length element holds no value.");
    if (length[0] == 0) fail("MAT field name length is 0.");
    auto lengthElement = std::make_shared<MATFieldNameLength>(length[0]);
    Sub const namesSub = readSub(c, "field names");
    if (namesSub.size % length[0] != 0) {
      fail("MAT field names of " + std::to_string(namesSub.size) + " bytes are not a whole number of " +
           std::to_string(length[0]) + "-byte entries.");
    }
    std::vector<std::string> names;
    // Names sit in entries of equal width: 64 bytes with a length of 32 make 2 names. strnlen
    // stops at the entry's end for a name that fills it without a terminating zero.
    for (std::size_t at = 0; at < namesSub.size; at += length[0]) {
      char const* entry = namesSub.data + at;
      names.emplace_back(entry, strnlen(entry, length[0]));
    }
    st.rows = rows;
    st.columns = columns;
    st.fieldCount = names.size();
    st.fieldNames = names;
    st.children.push_back(lengthElement);
    st.children.push_back(std::make_shared<MATFieldNames>(names, length[0]));
    // Counts flags, dimensions, name, field name length and field names, so the first field value
    // is at position 5 among the children.
    st.subelementCount = st.children.size();
    // Every field value takes at least an 8-byte tag. For 1 x 3 with 2 fields, 48 bytes pass (48 /
    // 8 / 2 = 3) and 40 fail (2). Dividing avoids an overflow, so the product formed below is
    // known to fit. A struct without fields skips the check and its division.
    if (!names.empty() && rows * columns > c.left() / 8 / names.size()) {
      fail("MAT struct of " + std::to_string(rows) + " x " + std::to_string(columns) + " with " +
           std::to_string(names.size()) + " fields has only " + std::to_string(c.left()) + " bytes of field values.");
    }
    std::uint64_t const values = rows * columns * names.size();
    for (std::uint64_t i = 0; i < values; ++i) {
      if (c.left() == 0) fail("MAT struct of " + std::to_string(values) + " field values ends after " + std::to_string(i) + ".");
      st.children.push_back(element(c));
    }
  }

  // Characters are kept as 16-bit units whichever width they were stored in. Bytes are widened one
  // by one and not decoded, so count must equal the number of stored units.
  static void readText(MATString& text, Cursor& c, std::uint64_t count) {
    Sub const sub = readSub(c, "character data");
    MATTag const plain{sub.tag.type, sub.tag.bytes, false, 0};
    std::size_t const width = plain.valueSize();
    if (width != 1 && width != 2) fail("MAT character data of type " + std::to_string(sub.tag.type) + " is not supported.");
    if (sub.size != count * width) {
      fail("MAT character data of " + std::to_string(sub.size) + " bytes does not hold " + std::to_string(count) +
           " characters.");
    }
    text.data.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (width == 1) {
        // Goes through unsigned char so that bytes from 0x80 up are not sign-extended: 0xE9
        // becomes 0x00E9, not 0xFFE9.
        text.data[i] = static_cast<unsigned char>(sub.data[i]);
      } else {
        std::memcpy(&text.data[i], sub.data + 2 * i, 2);
      }
    }
    // Sizes and tag are set for the widened text: 5 characters stored in 5 bytes give 10 bytes and
    // 6 of padding.
    text.byteCount = 2 * count;
    text.padding = paddingFor(text.byteCount);
    text.dataTag = {miUINT16, static_cast<std::uint32_t>(text.byteCount), false, 0};
  }

  // Calls f with the concrete element type, tried one by one. If none matches, f is not called and
  // no error is raised, so a value type added to createElement for tags must be added here too.
  template <class F>
  static void visitNumeric(MATBase& e, F&& f) {
    if (auto* p = dynamic_cast<MATNumeric<std::int8_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::uint8_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::int16_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::uint16_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::int32_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::uint32_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::int64_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<std::uint64_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<float>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATNumeric<double>*>(&e)) return f(*p);
  }

  // Covers the same ten value types as the array classes in createElement for flags, and the two
  // lists have to change together for the same reason.
  template <class F>
  static void visitArray(MATBase& e, F&& f) {
    if (auto* p = dynamic_cast<MATArray<std::int8_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::uint8_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::int16_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::uint16_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::int32_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::uint32_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::int64_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<std::uint64_t>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<float>*>(&e)) return f(*p);
    if (auto* p = dynamic_cast<MATArray<double>*>(&e)) return f(*p);
  }

  std::size_t inflateLimit_;
  // Counts the elements currently open, including those reached through inflated(), so wrapping
  // data in compressed elements does not get around the nesting limit.
  std::size_t depth_ = 0;
};

// Reads exactly `n` bytes from the stream, growing the buffer as data arrives
// so that a tag claiming more than the stream holds costs no more memory than
// what is there.
std::vector<char> readExactly(std::istream& in, std::size_t n, char const* what) {
  std::vector<char> out;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (out.size() < n) {
    // Grows by at most 1 MiB at a time. A tag claiming 3 GiB on a stream with 10 bytes left fails
    // in the first step. A length of 0 returns at once without touching the stream.
    std::size_t const step = std::min(kStep, n - out.size());
    std::size_t const at = out.size();
    out.resize(at + step);
    in.read(out.data() + at, static_cast<std::streamsize>(step));
    if (static_cast<std::size_t>(in.gcount()) != step) {
      fail(std::string("MAT ") + what + " is cut short: the tag claims " + std::to_string(n) + " bytes, the stream holds " +
           std::to_string(at + static_cast<std::size_t>(in.gcount())) + ".");
    }
  }
  return out;
}

template <class T>
MATBase::Ptr_t numericFor(MATTag const& tag) {
  // Keeps only the type, with a byte count of 0 and the normal form, so that the tag agrees with
  // the still empty data.
  auto n = std::make_shared<MATNumeric<T>>();
  n->tag = {tag.type, 0, false, 0};
  return n;
}

}  // namespace

// Returns an empty element for the caller to fill. Containers, compressed data and the Unicode
// text types have no numeric form and are refused.
MATBase::Ptr_t createElement(MATTag const& tag) {
  switch (tag.type) {
    case miINT8: return numericFor<std::int8_t>(tag);
    case miUINT8: return numericFor<std::uint8_t>(tag);
    case miINT16: return numericFor<std::int16_t>(tag);
    case miUINT16: return numericFor<std::uint16_t>(tag);
    case miINT32: return numericFor<std::int32_t>(tag);
    case miUINT32: return numericFor<std::uint32_t>(tag);
    case miSINGLE: return numericFor<float>(tag);
    case miDOUBLE: return numericFor<double>(tag);
    case miINT64: return numericFor<std::int64_t>(tag);
    case miUINT64: return numericFor<std::uint64_t>(tag);
    default: fail("Not yet implemented.");
  }
}

namespace {
template <class T>
MATBase::Ptr_t arrayShell(MATFlags const& flags) {
  auto a = std::make_shared<MATArray<T>>();
  // Whatever children the constructor made are replaced by the flags as read, because
  // Parser::array appends the dimensions and the name that were read and they must come right
  // after the flags.
  a->children.clear();
  a->children.push_back(std::make_shared<MATFlags>(flags));
  a->isComplex = flags.complex;
  return a;
}
template <class T>
MATBase::Ptr_t containerShell(MATFlags const& flags) {
  auto c = std::make_shared<T>("", 0, 0);
  c->children.clear();
  c->children.push_back(std::make_shared<MATFlags>(flags));
  // Counts the flags alone for now; Parser::array and readStruct set the final number once the
  // other leading subelements are in place.
  c->subelementCount = 1;
  return c;
}
}  // namespace

MATBase::Ptr_t createElement(MATFlags const& flags) {
  // The class is in the low byte; the bits above it hold flags such as the complex one and must
  // not affect the choice.
  switch (flags.classAndFlags & 0xFF) {
    case mxCELL_CLASS: return containerShell<MATCell>(flags);
    case mxSTRUCT_CLASS: {
      auto s = std::make_shared<MATStruct>("", 0, 0, std::vector<std::string>{});
      s->children.clear();
      s->children.push_back(std::make_shared<MATFlags>(flags));
      s->subelementCount = 1;
      return s;
    }
    case mxCHAR_CLASS: {
      auto s = std::make_shared<MATString>("", "");
      s->children.clear();
      // Text gets new flags with only the class, so other flag bits and nzmax from the stream are
      // dropped.
      s->children.push_back(std::make_shared<MATFlags>(mxCHAR_CLASS));
      return s;
    }
    case mxDOUBLE_CLASS: return arrayShell<double>(flags);
    case mxSINGLE_CLASS: return arrayShell<float>(flags);
    case mxINT8_CLASS: return arrayShell<std::int8_t>(flags);
    case mxUINT8_CLASS: return arrayShell<std::uint8_t>(flags);
    case mxINT16_CLASS: return arrayShell<std::int16_t>(flags);
    case mxUINT16_CLASS: return arrayShell<std::uint16_t>(flags);
    case mxINT32_CLASS: return arrayShell<std::int32_t>(flags);
    case mxUINT32_CLASS: return arrayShell<std::uint32_t>(flags);
    case mxINT64_CLASS: return arrayShell<std::int64_t>(flags);
    case mxUINT64_CLASS: return arrayShell<std::uint64_t>(flags);
    default: fail("Not yet implemented.");
  }
}

// Appends to out, and the limit counts only the bytes added by this call. Input after the end of
// the zlib stream is ignored.
void decompressVector(std::vector<char> const& in, std::vector<char>& out, std::size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) BOOST_THROW_EXCEPTION(QXAPIException("InflateInit failed while decompressing."));
  // avail_in is a 32-bit count on common platforms, so a larger size would be cut off silently by
  // the cast below. zlib's state already exists here and has to be released before the exception.
  if (in.size() > std::numeric_limits<uInt>::max()) {
    inflateEnd(&zs);
    fail("Compressed MAT data of " + std::to_string(in.size()) + " bytes is too large.");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::size_t const base = out.size();
  char window[32768];
  int result = Z_OK;
  // Inflates through a 32 KiB window until zlib reports something other than Z_OK. Input that ends
  // too early cannot loop forever: without progress inflate returns Z_BUF_ERROR, which is reported
  // after the loop.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(window);
    zs.avail_out = sizeof window;
    result = inflate(&zs, Z_NO_FLUSH);
    std::size_t const produced = sizeof window - zs.avail_out;
    // Checked before the window is appended, so out does not grow past the limit. Output of
    // exactly the limit is accepted.
    if (out.size() - base + produced > limit) {
      inflateEnd(&zs);
      fail("Decompressed MAT data exceeds the limit of " + std::to_string(limit) + " bytes.");
    }
    out.insert(out.end(), window, window + produced);
  } while (result == Z_OK);
  // zlib does not set a message for every result; zError then supplies the general text for the
  // code.
  std::string const message = zs.msg != nullptr ? zs.msg : zError(result);
  inflateEnd(&zs);
  if (result != Z_STREAM_END) {
    BOOST_THROW_EXCEPTION(QXAPIException("Error during zlib decompression: (" + std::to_string(result) + ") " + message));
  }
}

// Reads one element and leaves the stream behind its padding, so repeated calls walk through a
// file. A 20-byte body takes 8 + 20 + 4 = 32 bytes.
MATBase::Ptr_t deserializeElement(std::istream& in, std::size_t inflateLimit) {
  char head[8];
  in.read(head, 8);
  // A stream that ends exactly between elements is no error and gives an empty numeric element.
  // Null stands for something else: a small element, or compressed data that yields no element.
  if (in.gcount() == 0 && in.eof()) return std::make_shared<MATNumeric<double>>();
  if (in.gcount() != 8) fail("MAT element tag is cut short: " + std::to_string(in.gcount()) + " of 8 bytes.");
  RawTag const tag = parseTag(head);
  if (tag.small) return nullptr;
  std::vector<char> body = readExactly(in, tag.bytes, "element");
  // Padding to a multiple of 8; a file may end without it.
  char pad[8];
  in.read(pad, static_cast<std::streamsize>(paddingFor(body.size())));
  // Missing padding at the end of the file would leave the stream failed although the element is
  // complete. Only the end and fail bits are cleared, so a real read error (badbit) stays visible
  // to the caller.
  if (in.eof()) in.clear(in.rdstate() & ~(std::ios::eofbit | std::ios::failbit));

  Parser parser(inflateLimit);
  if (tag.type == miCOMPRESSED) return parser.inflated(body);
  Cursor c{body.data(), body.data() + body.size()};
  // Goes to array() directly, so this outermost array does not count towards the nesting depth.
  if (tag.type == miMATRIX) return parser.array(c);
  return parser.numeric(tag, c);
}

std::ostream& operator<<(std::ostream& out, MATType_enum type) {
  // Indexed by the numeric type code: 9 prints miDOUBLE, while the gaps at 0, 8, 10 and 11 are
  // null and print as illegal. The order of the entries must follow the codes.
  static char const* const names[] = {nullptr,    "miINT8",   "miUINT8",  "miINT16",  "miUINT16",
                                      "miINT32",  "miUINT32", "miSINGLE", nullptr,    "miDOUBLE",
                                      nullptr,    nullptr,    "miINT64",  "miUINT64", "miMATRIX",
                                      "miCOMPRESSED", "miUTF8", "miUTF16", "miUTF32"};
  auto const v = static_cast<std::uint32_t>(type);
  return out << (v < std::size(names) && names[v] != nullptr ? names[v] : "Illegal type");
}

std::ostream& operator<<(std::ostream& out, MATArrayType_enum arrayClass) {
  static char const* const names[] = {nullptr,          "mxCELL_CLASS",   "mxSTRUCT_CLASS", "mxOBJECT_CLASS",
                                      "mxCHAR_CLASS",   "mxSPARSE_CLASS", "mxDOUBLE_CLASS", "mxSINGLE_CLASS",
                                      "mxINT8_CLASS",   "mxUINT8_CLASS",  "mxINT16_CLASS",  "mxUINT16_CLASS",
                                      "mxINT32_CLASS",  "mxUINT32_CLASS", "mxINT64_CLASS",  "mxUINT64_CLASS"};
  auto const v = static_cast<std::uint32_t>(arrayClass);
  // The bound is tested before the table is read, and the unsigned cast makes a negative value
  // fail it as well. Codes 1 to 15 have names; 0 and anything from 16 up print as illegal.
  return out << (v < std::size(names) && names[v] != nullptr ? names[v] : "Illegal type");
}

}  // namespace tolva
