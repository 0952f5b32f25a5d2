#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/mat/mat_arena.h"

namespace tolva {

// Data types of a level-5 MAT file element tag.
enum MATType_enum : std::uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

// Array classes of a level-5 MAT file array element.
enum MATArrayType_enum : std::uint32_t {
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxOBJECT_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxSPARSE_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
};

// The 8-byte tag of an element. In the small data element form (`compressed`
// set) `type` packs the data byte count into its upper 16 bits and `bytes`
// holds the data itself; such a tag is written as it is and never recomputed.
struct MATTag {
  std::uint32_t type = 0;
  std::uint32_t bytes = 0;
  bool compressed = false;
  std::uint32_t smallData = 0;

  // Byte size of one value of the tag's data type (0 for types without a fixed width).
  std::size_t valueSize() const;
};

// An element of a MAT file: it knows the size of its encoding and writes itself.
// Array elements own their subelements (flags, dimensions, name, ...) and, for
// structs and cells, their members in `children`, in write order.
class MATBase {
 public:
  using Ptr_t = std::shared_ptr<MATBase>;

  MATTag tag;
  std::vector<Ptr_t> children;

  virtual std::size_t innerSize() const = 0;
  virtual ~MATBase();
  virtual void serialize(std::ostream& out) = 0;
  // Writes the element as a top-level part of a file.
  virtual void serializeRoot(std::ostream& out);
  // Bytes serializeRoot writes, from the byte counts updateBytes left.
  virtual std::uint64_t rootSize() const;
  // Sets the array name; subelements have none.
  virtual void updateName(std::string const& name);

  // Bytes `serialize` writes: tag, children, own content and padding.
  std::size_t size() const;
  // Brings the byte count of every tag below and including this one up to
  // date. Refuses an element whose body does not fit the 32-bit byte count.
  void updateBytes();
  // Empties the array names of every element more than one level below the root.
  virtual void stripChildNames(std::size_t depth);

 protected:
  MATBase() = default;
  explicit MATBase(std::uint32_t type) { tag.type = type; }
  void writeTag(std::ostream& out) const;
  void writeChildren(std::ostream& out);
  // updateBytes, returning what size() would.
  virtual std::uint64_t updateBytesAndSize();
};

class MATFlags : public MATBase {
 public:
  explicit MATFlags(std::uint32_t classAndFlags = 0);
  std::size_t innerSize() const override { return 8; }
  void serialize(std::ostream& out) override;

  std::uint32_t classAndFlags = 0;
  std::uint32_t nzmax = 0;
  bool complex = false;
  bool global = false;
  bool logical = false;

  static constexpr std::uint32_t kLogical = 0x200;
  static constexpr std::uint32_t kGlobal = 0x400;
  static constexpr std::uint32_t kComplex = 0x800;
};

// Two dimensions; a value above the format's 2^31 - 1 is refused.
class MATDimension : public MATBase {
 public:
  MATDimension(std::uint64_t rows, std::uint64_t columns);
  std::size_t innerSize() const override { return 8; }
  void serialize(std::ostream& out) override;

  std::int32_t rows = 0;
  std::int32_t columns = 0;
};

// Array name: every "." becomes "_".
class MATName : public MATBase {
 public:
  explicit MATName(std::string const& name = {});
  std::size_t innerSize() const override { return name.size(); }
  void serialize(std::ostream& out) override;
  void updateName(std::string const& name) override;

  std::string name;
  std::uint64_t padding = 0;
};

// A numeric data element standing by itself (the reader creates these).
template <class T>
class MATNumeric : public MATBase {
 public:
  MATNumeric();
  std::size_t innerSize() const override { return byteCount; }
  void serialize(std::ostream& out) override;

  std::vector<T> data;
  std::uint64_t byteCount = 0;
  std::uint64_t padding = 0;
};

// Character array 1 x n, one 16-bit code unit per byte of the value (bytes
// 0x80-0xFF keep their value).
class MATString : public MATBase {
 public:
  MATString(std::string const& name, std::string const& value);
  std::size_t innerSize() const override { return 8 + byteCount + padding; }
  void serialize(std::ostream& out) override;
  void updateName(std::string const& name) override;

  MATTag dataTag;
  std::vector<std::uint16_t> data;
  std::uint64_t byteCount = 0;
  std::uint64_t padding = 0;
};

template <class T>
class MATLogicArray;

// Logical scalar: a 1 x 1 uint8 array with the logical flag, its value in a
// small data element.
template <>
class MATLogicArray<bool> : public MATBase {
 public:
  MATLogicArray(std::string const& name, bool value);
  std::size_t innerSize() const override { return 8 + byteCount + padding; }
  void serialize(std::ostream& out) override;
  void updateName(std::string const& name) override;

  MATTag dataTag;
  std::vector<std::uint8_t> data;
  std::uint64_t byteCount = 0;
  std::uint64_t padding = 0;
};

// Numeric matrix, real or complex. Double parts whose values are all zero are
// stored as one uint8 zero per value.
//
// The values are held in the element, or drawn from their source only while
// the element is written (`Fill`): a block at a time (see writeDrawnValues),
// so that a large array never exists twice in memory.
template <class T>
class MATArray : public MATBase {
 public:
  // Stores the values first to first + count - 1 of the array, in the file's
  // order (column after column), at `out`.
  using Fill = std::function<void(std::size_t first, std::size_t count, T* out)>;

  // 0 x 0 uint8 array without name: the placeholder of whatever holds nothing.
  MATArray();
  // Takes the values out of `values` (left empty, also when the constructor throws).
  MATArray(std::string const& name, std::size_t rows, std::size_t columns, MATArrayType_enum arrayClass,
           std::vector<T>& values);
  MATArray(std::string const& name, std::size_t rows, std::size_t columns, MATArrayType_enum arrayClass,
           std::vector<T>& realValues, std::vector<T>& imaginaryValues)
    requires std::is_floating_point_v<T>;
  // Named 1 x 1 scalar in a small data element (uint8 and uint32 only).
  MATArray(std::string const& name, T value)
    requires(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>);
  // rows x columns values drawn from `fill` (and `imaginaryFill`, when given,
  // for a complex array). A double part is read once here for the all-zero
  // form; the values are drawn again when the element is written. `source`
  // names what they are drawn from (see MATDrawnValues), null if nothing;
  // `keep` is kept as long as the fills, for what they refer to.
  MATArray(std::string const& name, std::size_t rows, std::size_t columns, MATArrayType_enum arrayClass, Fill fill,
           Fill imaginaryFill = nullptr, void const* source = nullptr, std::shared_ptr<void const> keep = nullptr);

  std::size_t innerSize() const override;
  void serialize(std::ostream& out) override;
  void updateName(std::string const& name) override;

  bool isComplex = false;
  MATTag realTag{miUINT8, 0, false, 0};
  MATTag imaginaryTag{miUINT8, 0, false, 0};
  std::vector<T> realData;
  std::vector<T> imaginaryData;
  std::uint64_t realByteCount = 0;
  std::uint64_t imaginaryByteCount = 0;
  std::uint64_t realPadding = 0;
  std::uint64_t imaginaryPadding = 0;
  // The sources of drawn values; null for an array that holds its values.
  struct Fills {
    Fill real;
    Fill imaginary;
    void const* source;
    std::shared_ptr<void const> keep;
  };
  std::shared_ptr<Fills const> fills;

 private:
  void assignMatrixData(std::string const& name, std::size_t rows, std::size_t columns,
                        MATArrayType_enum arrayClass, std::size_t count);
};

// Field name length subelement, a small data element of the format's integer type.
class MATFieldNameLength : public MATBase {
 public:
  explicit MATFieldNameLength(std::uint32_t length);
  std::size_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) override;

  std::uint32_t length = 0;
};

// Field names, each in `fieldNameLength` bytes padded with NUL.
class MATFieldNames : public MATBase {
 public:
  MATFieldNames(std::vector<std::string> names, std::uint64_t fieldNameLength);
  std::size_t innerSize() const override { return names.size() * fieldNameLength; }
  void serialize(std::ostream& out) override;

  std::vector<std::string> names;
  std::uint64_t fieldNameLength = 0;
  std::uint64_t padding = 0;
};

// While one lives on a thread (the conversion of one node tree), the empty
// arrays that fill the unset slots of new structs and cells are one element
// instead of one per struct or cell. Such an array is never named (a slot that
// is set gets the new element), so every copy of it is written the same.
// Likewise the flags and dimension subelements of new elements are one
// element per value: nothing changes them once made.
class MATSharedEmpty {
 public:
  MATSharedEmpty();
  ~MATSharedEmpty();
  MATSharedEmpty(MATSharedEmpty const&) = delete;
  MATSharedEmpty& operator=(MATSharedEmpty const&) = delete;

  // The empty array of the one serving this thread, or a new one.
  static MATBase::Ptr_t element();
  // A MATFlags and a MATDimension of these values: shared while one serves
  // this thread, else new.
  static MATBase::Ptr_t flags(std::uint32_t classAndFlags);
  static MATBase::Ptr_t dimension(std::uint64_t rows, std::uint64_t columns);
  // The field name length and field names subelements of a struct whose
  // field names are `names`, each in `length` bytes: shared while one serves
  // this thread, else new.
  static std::pair<MATBase::Ptr_t, MATBase::Ptr_t> fieldNames(std::vector<std::string> const& names,
                                                              std::uint64_t length);

 private:
  MATBase::Ptr_t empty_;
  std::unordered_map<std::uint32_t, MATBase::Ptr_t> flags_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, MATBase::Ptr_t> dimensions_;
  std::unordered_map<std::string, std::pair<MATBase::Ptr_t, MATBase::Ptr_t>> fieldNames_;
  // The key of the field names looked up last.
  std::string key_;
  MATSharedEmpty* outer_;
};

// Struct array. Every field slot starts as one shared empty array.
class MATStruct : public MATBase {
 public:
  MATStruct(std::string const& name, std::size_t rows, std::size_t columns,
            std::vector<std::string> const& fieldNames);
  MATStruct(std::string const& name, std::size_t rows, std::size_t columns, std::vector<std::string>&& fieldNames);
  MATStruct(std::string const& name, std::size_t rows, std::size_t columns, std::size_t count,
            char const** fieldNames);

  std::size_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) override;
  // A 1 x 1 (or 0 x 0) struct writes only its field values, each a variable of its own.
  void serializeRoot(std::ostream& out) override;
  std::uint64_t rootSize() const override;
  void updateName(std::string const& name) override;

  // Stores `element` as field `field` of the struct array element (row, column)
  // and names it after the field.
  void addElement(std::size_t row, std::size_t column, std::size_t field, Ptr_t const& element);

  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t fieldCount = 0;
  std::uint64_t subelementCount = 0;
  std::vector<std::string> fieldNames;
};

// While one lives on a thread (the writing of one file), an element that
// stands in many places of the file (MATRepeatedStruct) is prepared and
// encoded at its first place only.
class MATWritePass {
 public:
  MATWritePass();
  ~MATWritePass();
  MATWritePass(MATWritePass const&) = delete;
  MATWritePass& operator=(MATWritePass const&) = delete;

  // The number of the pass serving this thread, 0 if none.
  static std::uint64_t current();

 private:
  std::uint64_t outer_;
};

// A struct that stands in many places of one file, as the chunk header that
// many records share. While a MATWritePass lives on the thread, its names are
// stripped and its byte counts computed at its first place, and its bytes are
// encoded there once and written again at every further place: the same bytes
// as when each place went through all its members. It must hold no drawn
// values (those are written after the rest of the file, each at its place).
class MATRepeatedStruct : public MATStruct {
 public:
  explicit MATRepeatedStruct(MATStruct const& record);

  void serialize(std::ostream& out) override;
  void stripChildNames(std::size_t depth) override;

 protected:
  std::uint64_t updateBytesAndSize() override;

 private:
  std::uint64_t strippedIn_ = 0;
  std::uint64_t sizedIn_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t encodedIn_ = 0;
  std::string bytes_;
};

// Cell array. Every slot starts as one shared empty array.
class MATCell : public MATBase {
 public:
  MATCell(std::string const& name, std::size_t rows, std::size_t columns);

  std::size_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) override;
  void updateName(std::string const& name) override;

  // Stores `element` at the 0-based position (column-major); it keeps its own name.
  void setCell(std::size_t position, Ptr_t const& element);

  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t subelementCount = 0;
};

extern template class MATNumeric<std::int8_t>;
extern template class MATNumeric<std::uint8_t>;
extern template class MATNumeric<std::int16_t>;
extern template class MATNumeric<std::uint16_t>;
extern template class MATNumeric<std::int32_t>;
extern template class MATNumeric<std::uint32_t>;
extern template class MATNumeric<std::int64_t>;
extern template class MATNumeric<std::uint64_t>;
extern template class MATNumeric<float>;
extern template class MATNumeric<double>;
extern template class MATArray<std::int8_t>;
extern template class MATArray<std::uint8_t>;
extern template class MATArray<std::int16_t>;
extern template class MATArray<std::uint16_t>;
extern template class MATArray<std::int32_t>;
extern template class MATArray<std::uint32_t>;
extern template class MATArray<std::int64_t>;
extern template class MATArray<std::uint64_t>;
extern template class MATArray<float>;
extern template class MATArray<double>;

}  // namespace tolva
