/*
 * Feeds in-memory streams of MAT elements to deserializeElement and checks the element tree, the
 * stream position or the error text that comes back. Input comes from the writer classes, from the
 * same bytes packed with zlib, or from tags put together by hand. The round-trip tests share
 * writerElements and checkWriterElements, so the tree built in one and the child indices checked
 * in the other must change together. The error tests start from a well-formed element and
 * overwrite single words at fixed byte offsets.
 */
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_elements.h"
#include "files/mat/mat_reader.h"

namespace tolva {
namespace {

// updateBytes has to run before serialize, because the tags written in front of the data carry
// byte counts.
std::string encode(MATBase& element) {
  element.updateBytes();
  std::ostringstream out;
  element.serialize(out);
  return out.str();
}

// Copies the value's bytes as they lie in memory, so the result is little-endian on a
// little-endian host.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }

// Packs plain into one miCOMPRESSED element. compress takes size as the buffer's capacity and
// returns the packed length in it, so the buffer is trimmed before that length goes into the tag.
std::string compressedElement(std::string const& plain) {
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<Bytef const*>(plain.data()),
                     plain.size()),
            Z_OK);
  packed.resize(size);
  std::string out = le32(miCOMPRESSED) + le32(static_cast<std::uint32_t>(packed.size())) + packed;
  // Zero bytes fill up to the next multiple of 8 and are not counted in the tag: 29 bytes gain 3,
  // while 32 gain none because of the outer modulo.
  out.append((8 - out.size() % 8) % 8, '\0');
  return out;
}

// Returns null after a failed expectation, since ASSERT macros need a void function; callers
// assert on the result before using it.
template <class T>
std::shared_ptr<MATArray<T>> asArray(MATBase::Ptr_t const& e) {
  auto a = std::dynamic_pointer_cast<MATArray<T>>(e);
  EXPECT_TRUE(a);
  return a;
}

// Children 0, 1 and 2 of an array element are its flags, dimensions and name.
std::string nameOf(MATBase::Ptr_t const& e) { return std::dynamic_pointer_cast<MATName>(e->children.at(2))->name; }

// The writer's elements, one after another, as a file body holds them.
std::string writerElements() {
  MATStruct root("", 1, 1, std::vector<std::string>{"dev1", "n"});
  auto dev = std::make_shared<MATStruct>("", 1, 2, std::vector<std::string>{"flag", "zeros", "c", "s", "cells"});
  dev->addElement(0, 0, 0, std::make_shared<MATLogicArray<bool>>("", true));
  // All-zero data, here and in the imaginary part below, must come back at full length and not as
  // missing.
  std::vector<double> zeros(3, 0.0);
  dev->addElement(0, 0, 1, std::make_shared<MATArray<double>>("", 1, 3, mxDOUBLE_CLASS, zeros));
  std::vector<double> re{1.0, -0.5};
  std::vector<double> im{0.0, 0.0};
  dev->addElement(0, 1, 2, std::make_shared<MATArray<double>>("", 1, 2, mxDOUBLE_CLASS, re, im));
  dev->addElement(0, 1, 3, std::make_shared<MATString>("", "h\xE9"));
  auto cells = std::make_shared<MATCell>("", 2, 3);
  // Index 4 is one of the 2 x 3 = 6 cells; the other five stay unset.
  cells->setCell(4, std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{200}));
  dev->addElement(0, 1, 4, cells);
  root.addElement(0, 0, 0, dev);
  root.addElement(0, 0, 1, std::make_shared<MATArray<std::uint32_t>>("", 7u));
  root.stripChildNames(0);
  root.updateBytes();
  std::ostringstream out;
  root.serializeRoot(out);
  return out.str();
}

void checkWriterElements(std::istream& in) {
  auto dev = std::dynamic_pointer_cast<MATStruct>(deserializeElement(in));
  ASSERT_TRUE(dev);
  EXPECT_EQ(nameOf(dev), "dev1");
  EXPECT_EQ(dev->fieldNames, (std::vector<std::string>{"flag", "zeros", "c", "s", "cells"}));
  // Five leading children (flags, dimensions, name, field name length, field names) precede 2
  // columns of 5 fields. Field f of column c is therefore child 5 + 5 * c + f, so "c" (field 2) of
  // column 1 is child 12.
  ASSERT_EQ(dev->children.size(), 5u + 10u);

  // A logical array is read as uint8 and is told apart by the logical bit in its flags.
  auto flag = asArray<std::uint8_t>(dev->children[5]);
  ASSERT_TRUE(flag);
  EXPECT_TRUE(std::dynamic_pointer_cast<MATFlags>(flag->children[0])->logical);
  EXPECT_EQ(flag->realData, std::vector<std::uint8_t>{1});

  auto zeros = asArray<double>(dev->children[6]);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->realData, std::vector<double>(3, 0.0));
  EXPECT_EQ(zeros->realByteCount, 24u);

  // Field "cells" of column 0 was not set by the writer: child 5 + 0 + 4 = 9 comes back as an
  // empty uint8 array, not as null.
  auto unset = asArray<std::uint8_t>(dev->children[9]);
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->realData.empty());

  auto c = asArray<double>(dev->children[12]);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->isComplex);
  EXPECT_EQ(c->realData, (std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(c->imaginaryData, (std::vector<double>{0.0, 0.0}));

  auto s = std::dynamic_pointer_cast<MATString>(dev->children[13]);
  ASSERT_TRUE(s);
  // The byte 0xE9 must widen unsigned; sign extension would give 0xFFE9.
  EXPECT_EQ(s->data, (std::vector<std::uint16_t>{'h', 0xE9}));

  auto cells = std::dynamic_pointer_cast<MATCell>(dev->children[14]);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->children.size(), 3u + 6u);
  auto scalar = asArray<std::uint8_t>(cells->children[3 + 4]);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->realData, std::vector<std::uint8_t>{200});

  auto n = asArray<std::uint32_t>(deserializeElement(in));
  ASSERT_TRUE(n);
  EXPECT_EQ(nameOf(n), "n");
  EXPECT_EQ(n->realData, std::vector<std::uint32_t>{7});

  // The end of the stream gives an empty numeric element.
  auto end = std::dynamic_pointer_cast<MATNumeric<double>>(deserializeElement(in));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->data.empty());
}

TEST(MatReader, ReadsTheWritersElementsBack) {
  std::istringstream in(writerElements());
  checkWriterElements(in);
}

TEST(MatReader, ReadsCompressedElements) {
  std::string const plain = writerElements();
  // Split the two top-level elements at the second one's start and compress each.
  std::istringstream probe(plain);
  deserializeElement(probe);
  // The position after reading one element is the byte offset of the next.
  auto const split = static_cast<std::size_t>(probe.tellg());
  std::istringstream in(compressedElement(plain.substr(0, split)) + compressedElement(plain.substr(split)));
  checkWriterElements(in);
}

TEST(MatReader, NumericElementsAndSmallForms) {
  std::vector<std::int16_t> values{-1, 2, 3};
  std::string bytes = le32(miINT16) + le32(6) + std::string(reinterpret_cast<char const*>(values.data()), 6) +
                      std::string(2, '\0');
  // In the small form the tag's upper 16 bits hold the byte count and the lower 16 the type, with
  // up to 4 data bytes following directly.
  bytes += le32((4u << 16) | miINT16) + std::string("\x05\x00\xFA\xFF", 4);  // small form: element level gives none
  bytes += le32(miUINT8) + le32(5) + "abcde" + std::string(3, '\0');
  std::istringstream in(bytes);
  auto i16 = std::dynamic_pointer_cast<MATNumeric<std::int16_t>>(deserializeElement(in));
  ASSERT_TRUE(i16);
  EXPECT_EQ(i16->data, values);
  EXPECT_EQ(deserializeElement(in), nullptr);
  // The null result still consumes the small element: 8 + 6 + 2 padding bytes, then 8 more, give
  // 24.
  EXPECT_EQ(in.tellg(), 24);
  auto u8 = std::dynamic_pointer_cast<MATNumeric<std::uint8_t>>(deserializeElement(in));
  ASSERT_TRUE(u8);
  EXPECT_EQ(u8->data.size(), 5u);
  EXPECT_EQ(in.tellg(), 40);
}

TEST(MatReader, DoublePartsStoredAsSmallerIntegers) {
  std::vector<double> re{1.0, 2.0};
  std::vector<double> im{3.0, 4.0};
  MATArray<double> c("", 1, 2, mxDOUBLE_CLASS, re, im);
  std::string bytes = encode(c);
  // Replace the imaginary part (8 + 16 bytes at the end) by int16 values -3, 4.
  bytes.resize(bytes.size() - 24);
  std::int16_t const small[2] = {-3, 4};
  bytes += le32(miINT16) + le32(4) + std::string(reinterpret_cast<char const*>(small), 4) + std::string(4, '\0');
  // The outer tag's byte count leaves out the tag's own 8 bytes and must match the shortened
  // content.
  std::memcpy(bytes.data() + 4, le32(static_cast<std::uint32_t>(bytes.size() - 8)).data(), 4);
  std::istringstream in(bytes);
  auto read = asArray<double>(deserializeElement(in));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->imaginaryData, (std::vector<double>{-3.0, 4.0}));

  std::string single = bytes;
  // The imaginary part now takes 16 bytes at the end (tag, 4 data, 4 padding), so this overwrites
  // its type word.
  std::memcpy(single.data() + single.size() - 16, le32(miSINGLE).data(), 4);
  std::istringstream bad(single);
  try {
    deserializeElement(bad);
    ADD_FAILURE();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Unsupported compression method of double values.");
  }
}

TEST(MatReader, MalformedInputIsRefused) {
  std::vector<double> values{1.0, 2.0, 3.0};
  MATArray<double> array("x", 1, 3, mxDOUBLE_CLASS, values);
  std::string const good = encode(array);
  MATStruct st("", 1, 1, std::vector<std::string>{"ab"});
  std::string const goodStruct = encode(st);

  // Takes the string by value, so the well-formed bytes stay intact for the next case.
  auto patched = [](std::string s, std::size_t at, std::uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  struct Case {
    char const* what;
    std::string bytes;
    char const* message;
  };
  std::string const packed = compressedElement(good);
  std::string damaged = packed;
  // Bytes 8 and 9 are the zlib header and stay valid; the 0xFF bytes after it announce a reserved
  // deflate block type, which zlib reports as Z_DATA_ERROR (-3).
  for (std::size_t i = 10; i < 20; ++i) damaged[i] = static_cast<char>(0xFF);
  std::string cut = packed.substr(0, 8 + (packed.size() - 8) / 2);
  // With the tag matched to the shortened data, the tag check passes and inflate itself runs out
  // of input, Z_BUF_ERROR (-5).
  cut = patched(cut, 4, static_cast<std::uint32_t>(cut.size() - 8));
  // Offsets add up the parts before the target: outer tag 8, flags 16, dimensions 16, name "x" 16.
  // The real data part thus starts at 56 and its byte count is at 60; a count of 16 there makes 2
  // doubles where the dimensions ask for 3. The struct's empty name takes just 8 bytes.
  std::vector<Case> const cases{
      {"tag claims more than the stream holds", patched(good, 4, 1000), "is cut short"},
      {"cut tag", good.substr(0, 5), "MAT element tag is cut short: 5 of 8 bytes."},
      {"dimensions beyond the data", patched(good, 8 + 16 + 12, 1000), "has only"},
      {"data part longer than its element", patched(good, 8 + 16 + 16 + 16 + 4, 4000), "needs 4000 bytes"},
      {"data part of the wrong count", patched(good, 8 + 16 + 16 + 16 + 4, 16), "does not hold 3 values"},
      {"small form over 4 bytes", patched(good, 8 + 16 + 16 + 16, (8u << 16) | miDOUBLE), "at most 4 fit"},
      {"sparse class", patched(good, 16, mxSPARSE_CLASS), "Not yet implemented."},
      {"field name length 0", patched(goodStruct, 8 + 16 + 16 + 8 + 4, 0), "MAT field name length is 0."},
      {"utf8 element", le32(miUTF8) + le32(0), "Not yet implemented."},
      {"damaged zlib data", damaged, "Error during zlib decompression: (-3) "},
      {"cut zlib data", cut, "Error during zlib decompression: (-5) "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.bytes);
    try {
      deserializeElement(in);
      ADD_FAILURE() << "no error";
    } catch (Exception const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(MatReader, InflateLimitAndNesting) {
  std::vector<double> values(1000, 1.0);
  MATArray<double> array("", 1, 1000, mxDOUBLE_CLASS, values);
  std::istringstream in(compressedElement(encode(array)));
  // The limit applies to the unpacked size: 1000 equal doubles pack into little but unpack to over
  // 8000 bytes.
  EXPECT_THROW(deserializeElement(in, 4096), Exception);

  // Cells nested far deeper than any writer makes them.
  MATBase::Ptr_t inner = std::make_shared<MATArray<std::uint8_t>>();
  for (int i = 0; i < 1000; ++i) {
    auto cell = std::make_shared<MATCell>("", 1, 1);
    cell->setCell(0, inner);
    inner = cell;
  }
  std::istringstream deep(encode(*inner));
  EXPECT_THROW(deserializeElement(deep), Exception);
}

TEST(MatReader, TextForms) {
  std::ostringstream out;
  out << miUINT32 << ' ' << static_cast<MATType_enum>(8) << ' ' << mxDOUBLE_CLASS << ' '
      << static_cast<MATArrayType_enum>(0);
  EXPECT_EQ(out.str(), "miUINT32 Illegal type mxDOUBLE_CLASS Illegal type");
}

}  // namespace
}  // namespace tolva
