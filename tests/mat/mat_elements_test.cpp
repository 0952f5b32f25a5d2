/*
 * Builds MAT level 5 elements in memory and compares what they serialise to, byte for byte, with
 * layouts spelled out here. The byte comparisons lean on encode(), which sizes an element, writes
 * it and tests that size, padding and tag agree; sizing has to come first because the counts stand
 * ahead of the data they count. The later tests turn to trees: slot positions, names handed to
 * children, a root written as separate variables, and the lifetime of elements made under an
 * arena.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_elements.h"

namespace tolva {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Copies the integer as it lies in memory, so the result is little-endian on a little-endian host,
// which the expected bytes assume.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }

// Sizes and writes an element as the file writer does, checking that size()
// matches what serialize() writes.
std::string encode(MATBase& element) {
  element.updateBytes();
  std::ostringstream out;
  element.serialize(out);
  std::string const s = out.str();
  EXPECT_EQ(s.size(), element.size());
  EXPECT_EQ(s.size() % 8, 0u);
  EXPECT_EQ(le32(element.tag.type), s.substr(0, 4));
  // Unsigned arithmetic makes this a check in both directions: a tag counting too many bytes would
  // wrap to a huge number and fail as well. The name "a_b_c" takes 16 bytes with a count of 5,
  // leaving 16 - 8 - 5 = 3 bytes of padding.
  if (!element.tag.compressed) {
    // The tag counts everything after it except the element's own trailing padding.
    EXPECT_LE(s.size() - 8 - element.tag.bytes, 7u);
  }
  return s;
}

// Offset of the data part of an array whose name has `nameLength` characters.
std::size_t dataOffset(std::size_t nameLength) { return 8 + 16 + 16 + 8 + nameLength + (8 - nameLength % 8) % 8; }

TEST(MatElements, NamesAreNormalisedAndPadded) {
  // An 8-byte tag precedes the characters, which are filled up to a multiple of 8: 9 characters
  // give 8 + 9 + 7 = 24 bytes, 8 characters need no filling and give 16, and an empty name is the
  // bare tag.
  struct Case {
    std::string name;
    std::string expected;
    std::size_t written;
  };
  for (auto const& c : std::vector<Case>{{"a.b.c", "a_b_c", 16}, {"abcdefgh", "abcdefgh", 16},
                                         {"abcdefghi", "abcdefghi", 24}, {"", "", 8}, {"abcdefghij", "abcdefghij", 24}}) {
    SCOPED_TRACE(c.name);
    MATName name(c.name);
    std::string const s = encode(name);
    ASSERT_EQ(s.size(), c.written);
    EXPECT_EQ(s.substr(0, 8), bytes({1, 0, 0, 0}) + le32(static_cast<std::uint32_t>(c.expected.size())));
    EXPECT_EQ(s.substr(8, c.expected.size()), c.expected);
    EXPECT_EQ(s.substr(8 + c.expected.size()), std::string(s.size() - 8 - c.expected.size(), '\0'));
  }
}

TEST(MatElements, LogicalScalarUsesSmallDataElement) {
  // With a one-letter name the data part starts at 56. A small element packs tag and value into 8
  // bytes: type 2 in the first two, byte count 1 in the next two, the value in the last four. That
  // makes 64 bytes, 56 of them counted by the outer tag.
  for (bool value : {false, true}) {
    MATLogicArray<bool> logical("b", value);
    std::string const s = encode(logical);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(logical.tag.bytes, 56u);
    EXPECT_EQ(s.substr(16, 8), bytes({0x09, 0x02, 0, 0, 0, 0, 0, 0}));  // uint8 class, logical bit
    EXPECT_EQ(s.substr(56), bytes({2, 0, 1, 0, value ? 1 : 0, 0, 0, 0}));
    // In the packed form the tag's bytes field holds the value itself, so a second sizing that
    // stored the length 1 there would turn false into true.
    encode(logical);  // sizing again leaves the small tag alone
    EXPECT_EQ(logical.dataTag.bytes, value ? 1u : 0u);
  }
}

TEST(MatElements, StringsWriteOneCodeUnitPerByte) {
  MATString text("s", "hi");
  std::string s = encode(text);
  ASSERT_EQ(s.size(), 72u);
  EXPECT_EQ(text.tag.bytes, 64u);
  EXPECT_EQ(s.substr(56), bytes({4, 0, 0, 0, 4, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}));

  MATString empty("s", "");
  s = encode(empty);
  EXPECT_EQ(s.substr(32, 8), le32(1) + le32(0));  // dimensions 1 x 0
  EXPECT_EQ(s.substr(56), bytes({4, 0, 0, 0, 0, 0, 0, 0}));

  // These two bytes are one character in UTF-8. They are not decoded: each becomes a 16-bit unit
  // of its own.
  MATString high("s", "\xC3\xA9");
  s = encode(high);
  EXPECT_EQ(s.substr(64, 4), bytes({0xC3, 0, 0xA9, 0}));
}

TEST(MatElements, NamedScalarsAreSmallDataElements) {
  MATArray<std::uint32_t> u32("x", 7u);
  std::string s = encode(u32);
  EXPECT_EQ(s.substr(16, 8), bytes({13, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.substr(dataOffset(1)), bytes({6, 0, 4, 0, 7, 0, 0, 0}));

  MATArray<std::uint8_t> u8("", std::uint8_t{200});
  s = encode(u8);
  EXPECT_EQ(s.substr(dataOffset(0)), bytes({2, 0, 1, 0, 0xC8, 0, 0, 0}));
}

TEST(MatElements, EmptyArrayIsZeroByZeroUint8) {
  MATArray<float> empty;
  std::string const s = encode(empty);
  ASSERT_EQ(s.size(), 56u);
  EXPECT_EQ(empty.tag.bytes, 48u);
  EXPECT_EQ(s.substr(16, 4), le32(mxUINT8_CLASS));
  EXPECT_EQ(s.substr(32, 8), le32(0) + le32(0));
  EXPECT_EQ(s.substr(48), bytes({2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MatElements, DoublePartsOfZerosAreCompacted) {
  // A part whose values all equal zero is stored as one uint8 per value: three zeros become count
  // 3 and 5 bytes of padding instead of 24 bytes of data. The sign of -0.0 is lost on the way. NaN
  // does not compare equal to zero, so it keeps type 9 and its exact bits.
  struct Case {
    std::vector<double> values;
    std::string part;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::string nanBytes(8, '\0');
  std::memcpy(nanBytes.data(), &nan, 8);
  std::string oneAndHalf(8, '\0');
  double const v = 1.5;
  std::memcpy(oneAndHalf.data(), &v, 8);
  std::vector<Case> const cases{
      {{0.0}, bytes({2, 0, 0, 0, 1, 0, 0, 0}) + std::string(8, '\0')},
      {{-0.0}, bytes({2, 0, 0, 0, 1, 0, 0, 0}) + std::string(8, '\0')},
      {{0.0, 0.0, 0.0}, bytes({2, 0, 0, 0, 3, 0, 0, 0}) + std::string(8, '\0')},
      {std::vector<double>(8, -0.0), bytes({2, 0, 0, 0, 8, 0, 0, 0}) + std::string(8, '\0')},
      {{1.5}, bytes({9, 0, 0, 0, 8, 0, 0, 0}) + oneAndHalf},
      {{nan}, bytes({9, 0, 0, 0, 8, 0, 0, 0}) + nanBytes},
      {{}, bytes({2, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (auto const& c : cases) {
    // The constructor empties the vector it is given, so it gets a copy of the case's values.
    auto values = c.values;
    MATArray<double> array("", 1, values.size(), mxDOUBLE_CLASS, values);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(encode(array).substr(dataOffset(0)), c.part);
  }
  // Other classes are never compacted.
  std::vector<std::uint32_t> none;
  MATArray<std::uint32_t> u32("", 0, 0, mxUINT32_CLASS, none);
  EXPECT_EQ(encode(u32).substr(dataOffset(0)), bytes({6, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<float> floats{1, 2, 3};
  MATArray<float> f("", 1, 3, mxSINGLE_CLASS, floats);
  EXPECT_EQ(f.realByteCount, 12u);
  EXPECT_EQ(f.realPadding, 4u);
  EXPECT_EQ(encode(f).substr(dataOffset(0), 8), bytes({7, 0, 0, 0, 12, 0, 0, 0}));
}

TEST(MatElements, ComplexParts) {
  // The two parts are compacted separately. In the flags 0x806, 0x800 marks complex data and 6 is
  // the double class. The real part takes 8 + 16 = 24 bytes, after which the two imaginary zeros
  // appear as two uint8 values and 6 bytes of padding.
  std::vector<double> re{1.0, 2.0};
  std::vector<double> im{0.0, 0.0};
  MATArray<double> c("", 1, 2, mxDOUBLE_CLASS, re, im);
  std::string const s = encode(c);
  EXPECT_EQ(s.substr(16, 4), le32(0x806));
  EXPECT_EQ(s.substr(dataOffset(0) + 24), bytes({2, 0, 0, 0, 2, 0, 0, 0}) + std::string(8, '\0'));

  std::vector<double> re2{1.0};
  std::vector<double> none;
  MATArray<double> real("", 1, 1, mxDOUBLE_CLASS, re2, none);
  EXPECT_FALSE(real.isComplex);
  EXPECT_EQ(encode(real).substr(16, 4), le32(6));
}

TEST(MatElements, InconsistentArraysAreRefused) {
  // The last row also has the wrong number of values for its dimensions, yet the limit is what
  // gets reported, so dimensions are checked before the count. 2147483648 is one more than a
  // signed 32-bit integer holds.
  struct Case {
    MATArrayType_enum arrayClass;
    std::size_t rows, columns;
    char const* message;
  };
  for (auto const& c : std::vector<Case>{{mxSPARSE_CLASS, 1, 3, "Not supported data type for matrix."},
                                         {mxSTRUCT_CLASS, 1, 3, "Not supported data type for matrix."},
                                         {static_cast<MATArrayType_enum>(16), 1, 3,
                                          "Not supported data type for matrix."},
                                         {mxSINGLE_CLASS, 1, 3, "MAT array class 7 stores 4-byte values, not 8-byte ones."},
                                         {mxDOUBLE_CLASS, 2, 2, "MAT array of 2 x 2 given 3 values."},
                                         {mxDOUBLE_CLASS, 1, 0x80000000ull,
                                          "MAT array dimensions 1 x 2147483648 exceed the format's limit of 2147483647."}}) {
    std::vector<double> values{1, 2, 3};
    try {
      MATArray<double> array("", c.rows, c.columns, c.arrayClass, values);
      ADD_FAILURE() << c.message;
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The vector is emptied even when the constructor throws, so a caller can't reuse it after a
    // refusal.
    EXPECT_TRUE(values.empty());
  }
  std::vector<float> re{1, 2};
  std::vector<float> im{1};
  EXPECT_THROW(MATArray<float>("", 1, 2, mxSINGLE_CLASS, re, im), Exception);
}

TEST(MatElements, ElementsBeyondThe32BitByteCountAreRefused) {
  // A struct whose one field name alone exceeds 4 GiB cannot be built without
  // the memory, so check the sum over many shared children instead.
  std::vector<std::uint8_t> block(1u << 20);
  // All cells share one block of 1 MiB, so the tree counts gigabytes while holding a single copy.
  // With its header a child takes 1048576 + 56 bytes: 4096 of them pass 4294967295, while 4000
  // come to 4194528000 and fit.
  auto big = std::make_shared<MATArray<std::uint8_t>>("", 1, block.size(), mxUINT8_CLASS, block);
  MATCell cell("", 1, 4096);
  for (std::size_t i = 0; i < 4096; ++i) cell.setCell(i, big);
  EXPECT_THROW(cell.updateBytes(), Exception);
  MATCell fits("", 1, 4000);
  for (std::size_t i = 0; i < 4000; ++i) fits.setCell(i, big);
  EXPECT_NO_THROW(fits.updateBytes());
}

TEST(MatElements, StructFieldNames) {
  // Entries share one width, the longest name plus a closing NUL: "defg" gives 4 + 1 = 5, so two
  // entries make 10 bytes and 6 of padding. Without fields the width is still 1.
  struct Case {
    std::vector<std::string> names;
    std::uint32_t length;
    std::string entries;
  };
  std::vector<Case> const cases{
      {{"abc", "defg"}, 5, std::string("abc\0\0defg\0", 10) + std::string(6, '\0')},
      {{"abc", "abcdefg", "abcde"}, 8, std::string("abc\0\0\0\0\0abcdefg\0abcde\0\0\0", 24)},
      {{}, 1, ""},
  };
  for (auto const& c : cases) {
    MATStruct st("st", 1, 1, c.names);
    std::string const s = encode(st);
    std::size_t const at = dataOffset(2);
    // The field name length is a 4-byte integer of type miINT32.
    EXPECT_EQ(s.substr(at, 8), bytes({5, 0, 4, 0}) + le32(c.length));
    EXPECT_EQ(s.substr(at + 8, 8), le32(miINT8) + le32(static_cast<std::uint32_t>(c.names.size() * c.length)));
    EXPECT_EQ(s.substr(at + 16, c.entries.size()), c.entries);
    EXPECT_EQ(s.size(), at + 16 + c.entries.size() + 56 * c.names.size());
  }
}

TEST(MatElements, StructSlotsAndNames) {
  MATStruct st("", 1, 3, std::vector<std::string>{"a", "b.c"});
  // Five describing children come first, then a slot for each field of each struct: 5 + 3 * 2 =
  // 11. The field index runs fastest, so column 2, field 1 lands in slot 5 + 2 * 2 + 1 = 10.
  ASSERT_EQ(st.children.size(), 11u);
  auto value = std::make_shared<MATString>("whatever", "v");
  st.addElement(0, 2, 1, value);
  EXPECT_EQ(st.children[10], value);
  EXPECT_EQ(std::dynamic_pointer_cast<MATName>(value->children[2])->name, "b_c");
  EXPECT_EQ(std::dynamic_pointer_cast<MATFieldNames>(st.children[4])->names[1], "b.c");
  // Each index is checked against its own limit. Field 2 of column 0 would otherwise land in slot
  // 7, which belongs to field 0 of column 1.
  EXPECT_THROW(st.addElement(0, 3, 0, value), std::out_of_range);
  EXPECT_THROW(st.addElement(0, 0, 2, value), std::out_of_range);
  EXPECT_THROW(st.addElement(1, 0, 0, value), std::out_of_range);

  MATCell cell("", 1, 2);
  EXPECT_THROW(cell.setCell(2, value), std::out_of_range);
  EXPECT_EQ(encode(cell).size(), 8u + 16 + 16 + 8 + 2 * 56);
}

TEST(MatElements, StripChildNamesKeepsTwoLevels) {
  auto inner = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"text"});
  auto text = std::make_shared<MATString>("", "v");
  inner->addElement(0, 0, 0, text);
  MATStruct root("", 1, 1, std::vector<std::string>{"dev"});
  root.addElement(0, 0, 0, inner);
  // Adding the children named them "dev" and "text"; the second sits one level too deep to keep
  // its name. The repeated pass shows that stripping again changes nothing more.
  for (int pass = 0; pass < 2; ++pass) {
    root.stripChildNames(0);
    EXPECT_EQ(std::dynamic_pointer_cast<MATName>(inner->children[2])->name, "dev");
    EXPECT_EQ(std::dynamic_pointer_cast<MATName>(text->children[2])->name, "");
  }
}

// rootSize() is what serializeRoot() writes, known before it writes.
TEST(MatElements, SerializeRootOfOneByOneStructWritesItsFields) {
  // A 1 x 1 root leaves no header of its own: its fields follow one another as if each had been
  // written alone.
  MATStruct root("", 1, 1, std::vector<std::string>{"a", "b", "c"});
  auto a = std::make_shared<MATArray<std::uint32_t>>("", 1u);
  auto b = std::make_shared<MATLogicArray<bool>>("", true);
  auto c = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"d"});
  std::vector<double> three{1, 2, 3};
  c->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, 3, mxDOUBLE_CLASS, three));
  root.addElement(0, 0, 0, a);
  root.addElement(0, 0, 1, b);
  root.addElement(0, 0, 2, c);
  root.updateBytes();
  std::ostringstream out;
  root.serializeRoot(out);
  EXPECT_EQ(root.rootSize(), out.str().size());
  EXPECT_EQ(out.str(), encode(*a) + encode(*b) + encode(*c));

  MATStruct none("", 1, 1, std::vector<std::string>{});
  none.updateBytes();
  std::ostringstream nothing;
  none.serializeRoot(nothing);
  EXPECT_TRUE(nothing.str().empty());
  EXPECT_EQ(none.rootSize(), 0u);

  MATStruct row("", 1, 2, std::vector<std::string>{"a"});
  row.addElement(0, 1, 0, std::make_shared<MATString>("", "odd"));
  row.updateBytes();
  std::ostringstream whole;
  row.serializeRoot(whole);
  EXPECT_EQ(row.rootSize(), whole.str().size());
  EXPECT_EQ(whole.str(), encode(row));

  // The vector was emptied when the array above took its values, hence the refill within the call.
  MATArray<double> column("x", 1, 3, mxDOUBLE_CLASS, three = {4, 5, 6});
  column.updateBytes();
  std::ostringstream alone;
  column.serializeRoot(alone);
  EXPECT_EQ(column.rootSize(), alone.str().size());
}

TEST(MatElements, UpdateNameOnSubelementsDoesNothingAndShellsAreChecked) {
  MATFlags flags(mxDOUBLE_CLASS);
  flags.updateName("x");
  MATNumeric<double> numeric;
  numeric.updateName("x");
  EXPECT_EQ(encode(numeric), bytes({9, 0, 0, 0, 0, 0, 0, 0}));

  MATString text("", "");
  // The name sits in child slot 2. Cutting the list to two entries makes it missing; the flags
  // appended next put an element of the wrong type there.
  text.children.resize(2);
  EXPECT_THROW(text.updateName("x"), std::out_of_range);
  text.children.push_back(std::make_shared<MATFlags>(0));
  try {
    text.updateName("x");
    ADD_FAILURE();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Element is not of type MATName.");
  }
}

// Elements made while an arena serves the thread lie in its blocks: each must
// stay as long as anything refers to it, past the arena, past later arenas
// that reuse freed memory, and wherever the last reference is dropped.
TEST(MatElements, ElementsOfAnArenaLiveAsLongAsTheyAreHeld) {
  std::vector<std::string> const names = {"a", "bb", "value"};
  auto build = [&names](int i) {
    auto record = makeElement<MATStruct>("top", 1, 1, names);
    record->addElement(0, 0, 0, makeElement<MATArray<std::uint32_t>>("", static_cast<std::uint32_t>(i)));
    std::vector<double> values = {0.5 * i, -1.0, 2.0};
    record->addElement(0, 0, 1, makeElement<MATArray<double>>("", 1, 3, mxDOUBLE_CLASS, values));
    record->addElement(0, 0, 2, makeElement<MATString>("", "text " + std::to_string(i)));
    return record;
  };
  std::string const expected = encode(*build(7));

  std::vector<MATBase::Ptr_t> others;
  MATBase::Ptr_t kept;
  {
    // The record kept is built under the same arena as thousands of others that are dropped while
    // it is still held. The nested arena covers one build, and the next build runs with the outer
    // one still in place.
    MATElementArena arena;
    for (int i = 0; i < 3000; ++i) others.push_back(build(i));
    kept = build(7);
    {
      MATElementArena inner;
      others.push_back(build(1));
    }
    others.push_back(build(2));
  }
  others.clear();
  {
    // Thousands of new elements can reuse whatever was freed; had the kept record's memory gone
    // back, its bytes could now differ.
    MATElementArena later;
    for (int i = 0; i < 3000; ++i) others.push_back(build(i + 1));
  }
  EXPECT_EQ(encode(*kept), expected);
  // Moving the pointer leaves the thread with the last reference, so the record is destroyed on a
  // thread other than the one that built it.
  std::thread([held = std::move(kept)]() mutable { held.reset(); }).join();
  std::thread([&others] { others.clear(); }).join();
}

}  // namespace
}  // namespace tolva
