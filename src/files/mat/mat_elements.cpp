/*
 * Builds MAT files as a tree of tagged elements and writes it to a stream. Constructors make the
 * children (flags, dimensions, name, then fields or cells) and check shapes and limits. Names must
 * be final first, including what stripChildNames clears; then updateBytes fills in the byte counts
 * from the leaves up; then serialize writes tags, children and values in order. Thread-local
 * objects let equal small elements be shared while a tree is built, and let a repeated struct be
 * stripped, sized and encoded once per write pass. Values given as functions are drawn at writing.
 */
#include "files/mat/mat_elements.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "files/mat/mat_drawn.h"

namespace tolva {

// Tag words and values are written by copying their memory, with no byte swapping on the way.
static_assert(std::endian::native == std::endian::little, "MAT files are written in host byte order");

namespace {

// A tag holds its byte count in an unsigned 32-bit word, and a dimension is stored as a signed
// 32-bit one.
constexpr std::uint64_t kMaxElementBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();

// Zero bytes needed to reach the next multiple of 8: 13 bytes need 3. The outer remainder turns
// the 8 found for a multiple of 8 into 0.
std::uint64_t paddingFor(std::uint64_t bytes) { return (8 - bytes % 8) % 8; }

// Bytes straight to the stream's buffer: the many small pieces of a file pass
// without a stream sentry each. A short write marks the stream failed, and a
// failed stream takes nothing more.
void put(std::ostream& out, void const* bytes, std::size_t n) {
  if (!out) return;
  auto const count = static_cast<std::streamsize>(n);
  if (out.rdbuf() == nullptr || out.rdbuf()->sputn(static_cast<char const*>(bytes), count) != count) {
    out.setstate(std::ios::badbit);
  }
}

void writeU32(std::ostream& out, std::uint32_t value) { put(out, &value, sizeof value); }

// Writes the 8 bytes that open an element. In a compressed tag the first word holds the value's
// byte count in its upper half and the type in its lower half, and the second word is the value
// itself, so nothing follows the tag.
void writeTagWords(std::ostream& out, MATTag const& tag) {
  std::uint32_t const words[2] = {tag.type, tag.bytes};
  put(out, words, sizeof words);
}

// Writes from one static block, so long runs need no buffer: 10000 zeros go out as 4096, 4096 and
// 1808.
void writeZeros(std::ostream& out, std::uint64_t count) {
  static char const zeros[4096] = {};
  while (count > 0) {
    auto const n = std::min<std::uint64_t>(count, sizeof zeros);
    put(out, zeros, n);
    count -= n;
  }
}

// Relies on the name being the third child, after flags and dimensions, as the matrix constructors
// here push it. A new subelement must not be put before it.
void forwardName(std::vector<MATBase::Ptr_t>& children, std::string const& name) {
  auto const& child = children.at(2);
  auto* matName = dynamic_cast<MATName*>(child.get());
  if (matName == nullptr) {
    BOOST_THROW_EXCEPTION(QXAPIException("Element is not of type MATName."));
  }
  matName->updateName(name);
}

[[noreturn]] void refuseSize(std::uint64_t bytes) {
  BOOST_THROW_EXCEPTION(Exception("MAT element of " + std::to_string(bytes) +
                                  " bytes exceeds the format's limit of 4294967295 bytes."));
}

template <class T>
constexpr MATType_enum typeOf() {
  // A type not listed falls through to miUINT64, so a new instantiation needs a branch of its own.
  if constexpr (std::is_same_v<T, std::int8_t>) return miINT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return miUINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return miINT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return miUINT16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return miINT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return miUINT32;
  else if constexpr (std::is_same_v<T, float>) return miSINGLE;
  else if constexpr (std::is_same_v<T, double>) return miDOUBLE;
  else if constexpr (std::is_same_v<T, std::int64_t>) return miINT64;
  else return miUINT64;
}

struct ClassStorage {
  MATType_enum type;
  std::size_t width;
};

// Gives the stored type and value width of a numeric or character class. For other classes, such
// as structs and cells, it returns false and leaves storage as it was.
bool storageOf(MATArrayType_enum arrayClass, ClassStorage& storage) {
  switch (arrayClass) {
    case mxCHAR_CLASS: storage = {miINT8, 1}; return true;
    case mxDOUBLE_CLASS: storage = {miDOUBLE, 8}; return true;
    case mxSINGLE_CLASS: storage = {miSINGLE, 4}; return true;
    case mxINT8_CLASS: storage = {miINT8, 1}; return true;
    case mxUINT8_CLASS: storage = {miUINT8, 1}; return true;
    case mxINT16_CLASS: storage = {miINT16, 2}; return true;
    case mxUINT16_CLASS: storage = {miUINT16, 2}; return true;
    case mxINT32_CLASS: storage = {miINT32, 4}; return true;
    case mxUINT32_CLASS: storage = {miUINT32, 4}; return true;
    case mxINT64_CLASS: storage = {miINT64, 8}; return true;
    case mxUINT64_CLASS: storage = {miUINT64, 8}; return true;
    default: return false;
  }
}

template <class T>
void writeValues(std::ostream& out, std::vector<T> const& values, std::uint64_t byteCount) {
  // The caller must pass a byteCount no larger than what the vector holds; it is not compared
  // here. An empty vector writes nothing, which scalars held in their tag depend on.
  if (!values.empty()) {
    put(out, values.data(), byteCount);
  }
}

}  // namespace

std::size_t MATTag::valueSize() const {
  // The mask drops the byte count that a compressed tag keeps in the upper half: (4 << 16) |
  // miINT32 still gives 4. Types without a fixed value width, such as miMATRIX, give 0.
  switch (type & 0xFFFF) {
    case miINT8:
    case miUINT8:
    case miUTF8: return 1;
    case miINT16:
    case miUINT16:
    case miUTF16: return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE:
    case miUTF32: return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64: return 8;
    default: return 0;
  }
}

MATBase::~MATBase() = default;

// By default the root is written like any other element. MATStruct overrides this and rootSize
// together, and the two must describe the same bytes.
void MATBase::serializeRoot(std::ostream& out) { serialize(out); }

std::uint64_t MATBase::rootSize() const { return size(); }

// Elements without a name ignore the call, so that stripChildNames can make it on whatever it
// visits.
void MATBase::updateName(std::string const&) {}

// Walks the whole subtree without touching any tag. The 8 is the element's own tag; the children
// already include theirs and their padding.
std::size_t MATBase::size() const {
  std::size_t total = 8;
  for (auto const& child : children) total += child->size();
  total += innerSize();
  return total + paddingFor(total);
}

void MATBase::updateBytes() { updateBytesAndSize(); }

// One pass: every child reports its size as it is updated, so a deep tree
// costs as much as a flat one of the same element count.
std::uint64_t MATBase::updateBytesAndSize() {
  std::uint64_t sum = 0;
  for (auto const& child : children) sum += child->updateBytesAndSize();
  sum += innerSize();
  // The padded element must also fit: a parent adds it to its own count.
  if (sum + paddingFor(sum) > kMaxElementBytes) refuseSize(sum);
  // The count leaves out the element's own tag and padding: 13 bytes of content store 13 and
  // return 24 to the parent. A compressed tag keeps its value in this word, so writing a count
  // there would destroy it.
  if (!tag.compressed) tag.bytes = static_cast<std::uint32_t>(sum);
  return 8 + sum + paddingFor(sum);
}

// The name element is itself a child, one level below its array. Called with depth 0 on the root,
// an array at depth 2 therefore has its name visited at depth 3 and cleared, while one at depth 1
// keeps its name. Names add to the byte counts, so this has to run before updateBytes.
void MATBase::stripChildNames(std::size_t depth) {
  for (auto const& child : children) child->stripChildNames(depth + 1);
  if (depth > 2) updateName(std::string());
}

void MATBase::writeTag(std::ostream& out) const { writeTagWords(out, tag); }

void MATBase::writeChildren(std::ostream& out) {
  for (auto const& child : children) child->serialize(out);
}

// --- subelements ---------------------------------------------------------

MATFlags::MATFlags(std::uint32_t word)
    : MATBase(miUINT32),
      classAndFlags(word),
      complex((word & kComplex) != 0),
      global((word & kGlobal) != 0),
      logical((word & kLogical) != 0) {}

// The two words make 8 bytes, so no padding follows; the same holds for MATDimension.
void MATFlags::serialize(std::ostream& out) {
  writeTag(out);
  writeU32(out, classAndFlags);
  writeU32(out, nzmax);
}

MATDimension::MATDimension(std::uint64_t r, std::uint64_t c) : MATBase(miINT32) {
  // Checked before the casts below, since 2147483648 does not fit in 32 signed bits.
  if (r > kMaxDimension || c > kMaxDimension) {
    BOOST_THROW_EXCEPTION(Exception("MAT array dimensions " + std::to_string(r) + " x " + std::to_string(c) +
                                    " exceed the format's limit of 2147483647."));
  }
  rows = static_cast<std::int32_t>(r);
  columns = static_cast<std::int32_t>(c);
}

void MATDimension::serialize(std::ostream& out) {
  writeTag(out);
  writeU32(out, static_cast<std::uint32_t>(rows));
  writeU32(out, static_cast<std::uint32_t>(columns));
}

MATName::MATName(std::string const& n) : MATBase(miINT8) { updateName(n); }

void MATName::updateName(std::string const& n) {
  // In place: a name is set up to three times (made, named after its field,
  // stripped), mostly to what fits the string already.
  name.assign(n);
  // Replaces character for character, so "a.b" becomes "a_b" and the length stays the same. The
  // padding belongs to the current name and must be computed anew whenever the name changes.
  std::replace(name.begin(), name.end(), '.', '_');
  padding = paddingFor(name.size());
}

void MATName::serialize(std::ostream& out) {
  writeTag(out);
  put(out, name.data(), name.size());
  writeZeros(out, padding);
}

// --- standalone numeric data ---------------------------------------------

template <class T>
MATNumeric<T>::MATNumeric() : MATBase(typeOf<T>()) {}

template <class T>
void MATNumeric<T>::serialize(std::ostream& out) {
  writeTag(out);
  writeValues(out, data, byteCount);
  writeZeros(out, padding);
}

// --- character array and logical scalar ------------------------------------

MATString::MATString(std::string const& name, std::string const& value) : MATBase(miMATRIX) {
  children.reserve(3);
  children.push_back(MATSharedEmpty::flags(mxCHAR_CLASS));
  children.push_back(MATSharedEmpty::dimension(1, value.size()));
  children.push_back(makeElement<MATName>(name));
  data.reserve(value.size());
  // Each byte of the text becomes one 16-bit unit. Going through unsigned char keeps bytes above
  // 127 positive: 0xE9 is stored as 0x00E9, not sign-extended to 0xFFE9.
  for (char c : value) data.push_back(static_cast<unsigned char>(c));
  // Two bytes per unit: "abc" takes 6 bytes and 2 of padding.
  byteCount = 2 * static_cast<std::uint64_t>(value.size());
  if (byteCount > kMaxElementBytes) refuseSize(byteCount);
  padding = paddingFor(byteCount);
  dataTag = {miUINT16, static_cast<std::uint32_t>(byteCount), false, 0};
}

void MATString::serialize(std::ostream& out) {
  writeTag(out);
  writeChildren(out);
  writeTagWords(out, dataTag);
  writeValues(out, data, byteCount);
  writeZeros(out, padding);
}

void MATString::updateName(std::string const& name) { forwardName(children, name); }

MATLogicArray<bool>::MATLogicArray(std::string const& name, bool value) : MATBase(miMATRIX) {
  children.reserve(3);
  // The values are stored as uint8; the logical flag is what marks them as true or false.
  auto flags = MATSharedEmpty::flags(mxUINT8_CLASS | MATFlags::kLogical);
  children.push_back(std::move(flags));
  children.push_back(MATSharedEmpty::dimension(1, 1));
  children.push_back(makeElement<MATName>(name));
  std::uint32_t const v = value ? 1 : 0;
  // One byte of miUINT8, held in the tag's second word. The tag is thus all the data there is, and
  // serialize writes nothing after it.
  dataTag = {(1u << 16) | miUINT8, v, true, v};
}

void MATLogicArray<bool>::serialize(std::ostream& out) {
  writeTag(out);
  writeChildren(out);
  writeTagWords(out, dataTag);
}

void MATLogicArray<bool>::updateName(std::string const& name) { forwardName(children, name); }

// --- numeric matrices --------------------------------------------------------

template <class T>
MATArray<T>::MATArray() : MATBase(miMATRIX) {
  children.reserve(3);
  // An empty 0 x 0 matrix, which MATSharedEmpty gives to struct fields and cells not yet filled.
  children.push_back(MATSharedEmpty::flags(mxUINT8_CLASS));
  children.push_back(MATSharedEmpty::dimension(0, 0));
  children.push_back(makeElement<MATName>());
}

template <class T>
MATArray<T>::MATArray(std::string const& name, std::size_t rows, std::size_t columns,
                      MATArrayType_enum arrayClass, std::vector<T>& values)
    : MATBase(miMATRIX) {
  // Takes the values out of the caller's vector without copying them and leaves that vector empty,
  // even if the checks in assignMatrixData then throw.
  realData.swap(values);
  assignMatrixData(name, rows, columns, arrayClass, realData.size());
}

template <class T>
MATArray<T>::MATArray(std::string const& name, std::size_t rows, std::size_t columns,
                      MATArrayType_enum arrayClass, std::vector<T>& realValues, std::vector<T>& imaginaryValues)
  requires std::is_floating_point_v<T>
    : MATBase(miMATRIX) {
  realData.swap(realValues);
  // If no imaginary values are given, the array is written as a real one.
  imaginaryData.swap(imaginaryValues);
  assignMatrixData(name, rows, columns, arrayClass, realData.size());
}

// Keeps functions that produce the values instead of the values. For mxDOUBLE_CLASS the fill runs
// here, to look for all zeros, and again when the file is written, so it must give the same values
// each time. What it reads from must live as long as the array, which is what keep is for.
template <class T>
MATArray<T>::MATArray(std::string const& name, std::size_t rows, std::size_t columns, MATArrayType_enum arrayClass,
                      Fill fill, Fill imaginary, void const* source, std::shared_ptr<void const> keep)
    : MATBase(miMATRIX) {
  // An array without values draws none (and, like one given no values, is not complex).
  std::size_t const count = fill ? rows * columns : 0;
  if (count != 0) {
    fills = makeElement<Fills const>(Fills{std::move(fill), std::move(imaginary), source, std::move(keep)});
  }
  assignMatrixData(name, rows, columns, arrayClass, count);
}

template <class T>
MATArray<T>::MATArray(std::string const& name, T value)
  requires(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>)
    : MATBase(miMATRIX) {
  children.reserve(3);
  children.push_back(MATSharedEmpty::flags(std::is_same_v<T, std::uint8_t> ? mxUINT8_CLASS : mxUINT32_CLASS));
  children.push_back(MATSharedEmpty::dimension(1, 1));
  children.push_back(makeElement<MATName>(name));
  auto const v = static_cast<std::uint32_t>(value);
  // The value fits in the tag: for a uint32 the first word is (4 << 16) | miUINT32. realData stays
  // empty, so serialize adds no values after it.
  realTag = {static_cast<std::uint32_t>(sizeof(T) << 16) | typeOf<T>(), v, true, v};
}

namespace {

// True when every value a fill draws is zero; stops at the first that is not.
template <class T>
bool allZero(typename MATArray<T>::Fill const& fill, std::size_t count) {
  // Draws 512 values at a time on the stack, so that a long array is tested without being held in
  // memory. A NaN does not equal zero and ends the search.
  T block[512];
  for (std::size_t first = 0; first < count; first += std::size(block)) {
    std::size_t const n = std::min(count - first, std::size(block));
    fill(first, n, block);
    if (!std::all_of(block, block + n, [](T v) { return v == T(0); })) return false;
  }
  return true;
}

// Draws `count` values from `fill` and writes them. The fill is referred to,
// not copied: its array outlives the writing of the file.
template <class T>
void writeDrawn(std::ostream& out, typename MATArray<T>::Fill const& fill, std::size_t count, void const* source) {
  writeDrawnValues(
      out, [&fill](std::size_t first, std::size_t n, unsigned char* to) { fill(first, n, reinterpret_cast<T*>(to)); },
      count, sizeof(T), source);
}

}  // namespace

template <class T>
void MATArray<T>::assignMatrixData(std::string const& name, std::size_t rows, std::size_t columns,
                                   MATArrayType_enum arrayClass, std::size_t count) {
  // An empty function stands for a missing fill, so the code below can test both fills the same
  // way for arrays that hold their values in vectors.
  static Fill const& none = neverDestroyed<Fill>();
  Fill const& realFill = fills ? fills->real : none;
  Fill const& imaginaryFill = fills ? fills->imaginary : none;
  isComplex = !imaginaryData.empty() || static_cast<bool>(imaginaryFill);
  children.reserve(3);
  // The class takes the low byte of the word and the flags lie above it, hence the mask.
  children.push_back(MATSharedEmpty::flags((arrayClass & 0xFFu) | (isComplex ? MATFlags::kComplex : 0u)));
  children.push_back(MATSharedEmpty::dimension(rows, columns));
  children.push_back(makeElement<MATName>(name));

  ClassStorage storage{};
  if (!storageOf(arrayClass, storage)) {
    BOOST_THROW_EXCEPTION(Exception("Not supported data type for matrix."));
  }
  // The widths are compared, not the kinds of type: uint8_t values are accepted for mxCHAR_CLASS,
  // and the tag then carries the type of the class, miINT8.
  if (storage.width != sizeof(T)) {
    BOOST_THROW_EXCEPTION(Exception("MAT array class " + std::to_string(arrayClass) + " stores " +
                                    std::to_string(storage.width) + "-byte values, not " +
                                    std::to_string(sizeof(T)) + "-byte ones."));
  }
  // The division catches a product that wraps around. With a 32-bit size_t, 65536 x 65536 gives 0
  // and would match an array of no values, but 0 / 65536 is not 65536. With 64 bits, the dimension
  // limit has already ruled that out.
  if (rows * columns != count || (rows != 0 && rows * columns / rows != columns)) {
    BOOST_THROW_EXCEPTION(Exception("MAT array of " + std::to_string(rows) + " x " + std::to_string(columns) +
                                    " given " + std::to_string(count) + " values."));
  }
  // Concerns arrays held in vectors; with fills, both parts are drawn with the same count.
  if (isComplex && !imaginaryFill && imaginaryData.size() != realData.size()) {
    BOOST_THROW_EXCEPTION(Exception("MAT array given " + std::to_string(realData.size()) + " real and " +
                                    std::to_string(imaginaryData.size()) + " imaginary values."));
  }

  std::uint64_t const width = storage.width;
  MATType_enum const storedType = storage.type;
  auto part = [&](std::vector<T> const& values, Fill const& fill, MATTag& partTag, std::uint64_t& byteCount,
                  std::uint64_t& padding) {
    std::size_t const n = fill ? count : values.size();
    byteCount = width * static_cast<std::uint64_t>(n);
    MATType_enum type = storedType;
    // Doubles that are all zero are stored as one byte each, while the array's class stays double:
    // 1000 zeros take 1000 bytes instead of 8000. Real and imaginary parts are decided separately.
    // An empty part also ends up here, with 0 bytes.
    if (arrayClass == mxDOUBLE_CLASS &&
        (fill ? allZero<T>(fill, n) : std::all_of(values.begin(), values.end(), [](T v) { return v == T(0); }))) {
      type = miUINT8;
      byteCount = n;
    }
    // Tested after the compaction, so 600 million zeros pass at 600 million bytes where the same
    // number of other doubles, 4.8 billion bytes, is refused.
    if (byteCount > kMaxElementBytes) refuseSize(byteCount);
    partTag = {type, static_cast<std::uint32_t>(byteCount), false, 0};
    padding = paddingFor(byteCount);
  };
  part(realData, realFill, realTag, realByteCount, realPadding);
  part(imaginaryData, imaginaryFill, imaginaryTag, imaginaryByteCount, imaginaryPadding);
}

template <class T>
std::size_t MATArray<T>::innerSize() const {
  // Has to add up to what serialize writes after the children: for each part an 8-byte tag, the
  // values and their padding.
  std::size_t total = realByteCount + realPadding + 8;
  if (isComplex) total += imaginaryByteCount + imaginaryPadding + 8;
  return total;
}

template <class T>
void MATArray<T>::serialize(std::ostream& out) {
  writeTag(out);
  writeChildren(out);
  auto part = [&](MATTag const& partTag, std::vector<T> const& values, Fill const& fill, std::uint64_t byteCount,
                  std::uint64_t padding) {
    writeTagWords(out, partTag);
    // For a T wider than a byte, miUINT8 in the tag can only come from the all-zero case of
    // assignMatrixData, so the zeros are written without drawing the fill again. One-byte types
    // are excluded because miUINT8 may be their real type. A scalar's compressed tag does not
    // match, as its upper half is not zero.
    if (partTag.type == miUINT8 && !std::is_same_v<T, std::uint8_t> && !std::is_same_v<T, std::int8_t>) {
      writeZeros(out, byteCount);  // a compacted all-zero part
    } else if (fill) {
      writeDrawn<T>(out, fill, byteCount / sizeof(T), fills->source);
    } else {
      writeValues(out, values, byteCount);
    }
    writeZeros(out, padding);
  };
  static Fill const& none = neverDestroyed<Fill>();
  part(realTag, realData, fills ? fills->real : none, realByteCount, realPadding);
  if (isComplex) {
    part(imaginaryTag, imaginaryData, fills ? fills->imaginary : none, imaginaryByteCount, imaginaryPadding);
  }
}

template <class T>
void MATArray<T>::updateName(std::string const& name) {
  forwardName(children, name);
}

// --- structs and cells -------------------------------------------------------

namespace {
// The innermost MATSharedEmpty alive on this thread, or null. Without one, each request below
// makes a new element.
thread_local MATSharedEmpty* activeEmpty = nullptr;
}  // namespace

// The empty matrix is made before this object becomes the active one, so its flags and dimensions
// come from the enclosing MATSharedEmpty, if there is one. Nested objects must end in reverse
// order, as each restores the one it replaced.
MATSharedEmpty::MATSharedEmpty() : empty_(makeElement<MATArray<std::uint8_t>>()), outer_(activeEmpty) {
  activeEmpty = this;
}

MATSharedEmpty::~MATSharedEmpty() { activeEmpty = outer_; }

// While a MATSharedEmpty is active, all callers get the same element, so changing it for one
// holder changes it for every other.
MATBase::Ptr_t MATSharedEmpty::element() {
  if (activeEmpty != nullptr) return activeEmpty->empty_;
  return makeElement<MATArray<std::uint8_t>>();
}

MATBase::Ptr_t MATSharedEmpty::flags(std::uint32_t classAndFlags) {
  if (activeEmpty == nullptr) return makeElement<MATFlags>(classAndFlags);
  // The lookup adds a null entry for a new key, which the next line fills. Shared flags must not
  // be altered afterwards.
  auto& shared = activeEmpty->flags_[classAndFlags];
  if (!shared) shared = makeElement<MATFlags>(classAndFlags);
  return shared;
}

std::pair<MATBase::Ptr_t, MATBase::Ptr_t> MATSharedEmpty::fieldNames(std::vector<std::string> const& names,
                                                                     std::uint64_t length) {
  auto make = [&] {
    return std::pair<MATBase::Ptr_t, MATBase::Ptr_t>(
        makeElement<MATFieldNameLength>(static_cast<std::uint32_t>(length)),
        makeElement<MATFieldNames>(names, length));
  };
  if (activeEmpty == nullptr) return make();
  // Each name after its size, so that no two lists give one key.
  std::string& key = activeEmpty->key_;
  // Joined without sizes, {"ab", "c"} and {"a", "bc"} would both give "abc" and share one list.
  // The length is not part of the key, so it must follow from the names alone, as it does in
  // MATStruct.
  key.clear();
  for (auto const& name : names) {
    std::uint64_t const size = name.size();
    key.append(reinterpret_cast<char const*>(&size), sizeof size);
    key += name;
  }
  auto& shared = activeEmpty->fieldNames_[key];
  if (!shared.first) shared = make();
  return shared;
}

MATBase::Ptr_t MATSharedEmpty::dimension(std::uint64_t rows, std::uint64_t columns) {
  if (activeEmpty == nullptr) return makeElement<MATDimension>(rows, columns);
  // If MATDimension refuses the pair, the entry stays null, and the next request for it is tried
  // and refused again.
  auto& shared = activeEmpty->dimensions_[{rows, columns}];
  if (!shared) shared = makeElement<MATDimension>(rows, columns);
  return shared;
}

MATFieldNameLength::MATFieldNameLength(std::uint32_t l) : length(l) {
  // The format gives the field name length as a 4-byte integer of type miINT32.
  tag = {(4u << 16) | miINT32, l, true, l};
}

// The length is in the tag's second word, so the tag is the whole element.
void MATFieldNameLength::serialize(std::ostream& out) { writeTag(out); }

MATFieldNames::MATFieldNames(std::vector<std::string> n, std::uint64_t length)
    : MATBase(miINT8), names(std::move(n)), fieldNameLength(length) {
  // Each name fills a slot of fieldNameLength bytes. For "x" and "phase" the length is 6, so the
  // list takes 12 bytes and 4 of padding.
  padding = paddingFor(names.size() * fieldNameLength);
}

void MATFieldNames::serialize(std::ostream& out) {
  writeTag(out);
  for (auto const& name : names) {
    // A longer name is cut to its slot and a shorter one filled up with zeros. MATStruct passes
    // the longest name's size plus one, so its names are written whole and end in at least one
    // zero.
    auto const n = std::min<std::uint64_t>(name.size(), fieldNameLength);
    put(out, name.data(), n);
    writeZeros(out, fieldNameLength - n);
  }
  writeZeros(out, padding);
}

MATStruct::MATStruct(std::string const& name, std::size_t r, std::size_t c, std::vector<std::string> const& names)
    : MATStruct(name, r, c, std::vector<std::string>(names)) {}

// fieldCount reads names before fieldNames moves it away. Members are initialized in the order of
// their declaration, so the class must declare fieldCount first.
MATStruct::MATStruct(std::string const& name, std::size_t r, std::size_t c, std::vector<std::string>&& names)
    : MATBase(miMATRIX), rows(r), columns(c), fieldCount(names.size()), fieldNames(std::move(names)) {
  children.reserve(5 + rows * columns * fieldCount);
  children.push_back(MATSharedEmpty::flags(mxSTRUCT_CLASS));
  children.push_back(MATSharedEmpty::dimension(rows, columns));
  children.push_back(makeElement<MATName>(name));
  std::size_t longest = 0;
  for (auto const& n : fieldNames) longest = std::max(longest, n.size());
  auto const length = static_cast<std::uint64_t>(longest) + 1;
  if (length > kMaxElementBytes) refuseSize(length);
  auto [lengthElement, namesElement] = MATSharedEmpty::fieldNames(fieldNames, length);
  children.push_back(std::move(lengthElement));
  children.push_back(std::move(namesElement));
  subelementCount = children.size();
  auto const empty = MATSharedEmpty::element();
  // Every field of every struct element starts as the empty matrix, so a struct can be written
  // with fields left unset.
  children.resize(subelementCount + rows * columns * fieldCount, empty);
}

namespace {
std::vector<std::string> copyNames(std::size_t count, char const** names) {
  std::vector<std::string> out;
  out.reserve(count);
  // Each of the count pointers must lead to a zero-terminated string.
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(names[i]);
  return out;
}
}  // namespace

MATStruct::MATStruct(std::string const& name, std::size_t r, std::size_t c, std::size_t count, char const** names)
    : MATStruct(name, r, c, copyNames(count, names)) {}

void MATStruct::serialize(std::ostream& out) {
  writeTag(out);
  writeChildren(out);
}

// A single struct at the root is not written as such: its field values go out one after the other,
// under the names addElement gave them, and become the file's variables. An array of structs
// cannot be split like this and is written whole.
void MATStruct::serializeRoot(std::ostream& out) {
  if (rows > 1 || columns > 1) {
    serialize(out);
    return;
  }
  for (std::size_t i = subelementCount; i < children.size(); ++i) children[i]->serialize(out);
}

// The byte count of the struct's tag holds its children's sizes: what is left
// once the subelements' are taken off is its field values', found without
// going through the tree again.
std::uint64_t MATStruct::rootSize() const {
  // Reads the tag, so updateBytes must have run since the tree last changed.
  std::uint64_t const total = std::uint64_t{8} + tag.bytes + paddingFor(tag.bytes);
  if (rows > 1 || columns > 1) return total;
  std::uint64_t fields = tag.bytes;
  for (std::size_t i = 0; i < subelementCount; ++i) fields -= children[i]->size();
  return fields;
}

void MATStruct::updateName(std::string const& name) { forwardName(children, name); }

void MATStruct::addElement(std::size_t row, std::size_t column, std::size_t field, Ptr_t const& element) {
  auto const& fieldName = fieldNames.at(field);
  // A row too large would otherwise land in a later column's element unnoticed. A column too large
  // runs past the last slot and is caught by at() below.
  if (row >= std::max<std::uint64_t>(rows, 1)) throw std::out_of_range("MATStruct::addElement: row out of range");
  // Struct array elements lie in column-major order, each with all its fields.
  auto& slot = children.at(subelementCount + (column * rows + row) * fieldCount + field);
  // The name is set on the element itself, not on the slot, so an element placed in several slots
  // carries the name of the last.
  slot = element;
  slot->updateName(fieldName);
}

// --- elements written in many places ----------------------------------------

namespace {
// Pass numbers are unique across threads and start at 1, which leaves 0 to mean that no pass is
// active. A result stored under one number is therefore never taken for that of another pass.
std::atomic<std::uint64_t> writePasses{0};
thread_local std::uint64_t activePass = 0;
}  // namespace

MATWritePass::MATWritePass() : outer_(activePass) { activePass = ++writePasses; }

MATWritePass::~MATWritePass() { activePass = outer_; }

std::uint64_t MATWritePass::current() { return activePass; }

// Copies the pointers to the children, not the children, so the copy and the record share them.
MATRepeatedStruct::MATRepeatedStruct(MATStruct const& record) : MATStruct(record) {}

void MATRepeatedStruct::stripChildNames(std::size_t depth) {
  std::uint64_t const pass = MATWritePass::current();
  // From the second level down every member name is stripped, so that one
  // pass through the members there leaves them as every further one would.
  if (pass == 0 || depth < 2) {
    MATStruct::stripChildNames(depth);
    return;
  }
  if (strippedIn_ != pass) {
    MATStruct::stripChildNames(depth);
    strippedIn_ = pass;
    return;
  }
  // A further visit in the same pass skips the members and clears just the struct's own name.
  if (depth > 2) updateName(std::string());
}

std::uint64_t MATRepeatedStruct::updateBytesAndSize() {
  std::uint64_t const pass = MATWritePass::current();
  if (pass == 0) return MATStruct::updateBytesAndSize();
  // Sizes the members once per pass and then answers from size_. The members must not change
  // between this and the end of the pass, and their names must already be stripped.
  if (sizedIn_ != pass) {
    size_ = MATStruct::updateBytesAndSize();
    sizedIn_ = pass;
  }
  return size_;
}

void MATRepeatedStruct::serialize(std::ostream& out) {
  std::uint64_t const pass = MATWritePass::current();
  if (pass == 0) {
    MATStruct::serialize(out);
    return;
  }
  // The first place in a pass encodes the struct into memory and later ones copy those bytes. They
  // include the tags, so sizing has to come first. A failed encoding is not marked as done, so it
  // is never reused.
  if (encodedIn_ != pass) {
    std::ostringstream bytes;
    MATStruct::serialize(bytes);
    if (!bytes) {
      out.setstate(std::ios::badbit);
      return;
    }
    bytes_ = std::move(bytes).str();
    encodedIn_ = pass;
  }
  put(out, bytes_.data(), bytes_.size());
}

MATCell::MATCell(std::string const& name, std::size_t r, std::size_t c) : MATBase(miMATRIX), rows(r), columns(c) {
  children.reserve(3 + rows * columns);
  children.push_back(MATSharedEmpty::flags(mxCELL_CLASS));
  children.push_back(MATSharedEmpty::dimension(rows, columns));
  children.push_back(makeElement<MATName>(name));
  subelementCount = children.size();
  auto const empty = MATSharedEmpty::element();
  // As in MATStruct, unset cells hold the empty matrix.
  children.resize(subelementCount + rows * columns, empty);
}

void MATCell::serialize(std::ostream& out) {
  writeTag(out);
  writeChildren(out);
}

void MATCell::updateName(std::string const& name) { forwardName(children, name); }

// The position counts cells from 0, and one past the end throws. Unlike MATStruct::addElement,
// this leaves the element's name alone.
void MATCell::setCell(std::size_t position, Ptr_t const& element) { children.at(subelementCount + position) = element; }

// The member templates are defined in this source file, so a value type not listed here compiles
// elsewhere but fails to link.
template class MATNumeric<std::int8_t>;
template class MATNumeric<std::uint8_t>;
template class MATNumeric<std::int16_t>;
template class MATNumeric<std::uint16_t>;
template class MATNumeric<std::int32_t>;
template class MATNumeric<std::uint32_t>;
template class MATNumeric<std::int64_t>;
template class MATNumeric<std::uint64_t>;
template class MATNumeric<float>;
template class MATNumeric<double>;
template class MATArray<std::int8_t>;
template class MATArray<std::uint8_t>;
template class MATArray<std::int16_t>;
template class MATArray<std::uint16_t>;
template class MATArray<std::int32_t>;
template class MATArray<std::uint32_t>;
template class MATArray<std::int64_t>;
template class MATArray<std::uint64_t>;
template class MATArray<float>;
template class MATArray<double>;

}  // namespace tolva
