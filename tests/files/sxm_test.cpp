/*
 * Checks the SXM files that SxmInterface writes for grids of samples: a text header, a two-byte
 * marker, then images of big-endian 32-bit floats. The tests build nodes with gridNode or
 * chunkedNode, put them in a tree under a device path and call save, which derives folder and file
 * names from the constructor's arguments and that path. They then split the file at the marker
 * with header and images, or let numpy decode the pixels.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/sxm/sxm_file.h"
#include "files_fixture.h"
#include "node_fixtures.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::chunkedNode;

// Both helpers cut at the first marker, which belongs to neither part. They read the file anew on
// each call, so save has to come first.
class SxmTest : public testing::TempDirTest {
 protected:
  // The bytes after the marker that ends the text header.
  std::string images(std::string const& relative) const {
    std::string const text = readFile(path(relative));
    auto const marker = text.find("\x1A\x04");
    EXPECT_NE(marker, std::string::npos);
    return text.substr(marker + 2);
  }
  std::string header(std::string const& relative) const {
    std::string const text = readFile(path(relative));
    return text.substr(0, text.find("\x1A\x04"));
  }
};

// The sample count is not tied to rows times cols, which lets tests pass too few samples. The
// header is changed through the node's own chunk, so the returned node carries the grid.
template <class T>
std::shared_ptr<QxData<T>> gridNode(std::vector<T> const& samples, std::uint32_t rows, std::uint32_t cols,
                                    GridDirection direction) {
  auto node = chunkedNode<T>({samples});
  auto& header = *(*node->begin())->header;
  header.gridRows = rows;
  header.gridCols = cols;
  header.gridDirection = static_cast<std::uint32_t>(direction);
  header.bandwidth = 1000;
  return node;
}

// x equals the index, so a pixel of the x image tells which sample it came from.
std::vector<CoreDemodSample> demods(std::size_t n) {
  std::vector<CoreDemodSample> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i].x = static_cast<double>(i);
    samples[i].y = 0;
  }
  return samples;
}

// The 2 in the constructor becomes the folder scan_002 and the 0 the file number 00000. Each
// channel has a forward and a backward image, so 8 channels of 6 pixels at 4 bytes make 384 bytes.
// Mirroring works row by row: 0 1 2 becomes 2 1 0.
TEST_F(SxmTest, ForwardGridMirrorsTheBackwardRows) {
  CoreNodeTree tree;
  tree.insert("/dev1234/demods/12/sample", gridNode(demods(6), 2, 3, GridDirection::forward));
  detail::SxmInterface sxm(dir(), "scan", 2, 0);
  EXPECT_EQ(sxm.save(tree), 1u);
  std::string const file = "scan_002/dev1234_demods_12_sample_00000.sxm";
  EXPECT_EQ(images(file).size(), 16u * 6 * 4);
  std::string const text = header(file);
  EXPECT_THAT(text, ::testing::StartsWith(":NANONIS_VERSION:\n2\n:SCANIT_TYPE:\nFLOAT  MSBFIRST\n"));
  EXPECT_THAT(text, HasSubstr(":SCAN_PIXELS:\n3\t2\n"));
  EXPECT_THAT(text, HasSubstr("\n-\t0\t0.0E+00\t0.0E+00\t0.0E+00\n"));
  EXPECT_THAT(text, HasSubstr(":FFT>bandwidth:\n1.000000E+03\n"));
  EXPECT_THAT(text, HasSubstr(":Grid>Delay:\n0.000000E+00\n"));
  EXPECT_THAT(text, HasSubstr("12\tx\t-\tboth\t0.0E+0\t0.0E+0\n12\ty\t-\tboth\t0.0E+0\t0.0E+0\n\n:SCANIT_END:\n"));
  EXPECT_THAT(text, HasSubstr("12\tphi\tdeg\tboth"));
  // Channel 6 is "x": images 12 (forward) and 13 (backward).
  EXPECT_EQ(python(R"(
import numpy
b = open(')" + file + R"(', 'rb').read()
v = numpy.frombuffer(b[b.index(b'\x1a\x04') + 2:], '>f4').reshape(16, 6)
print(v[12].tolist(), v[13].tolist())
)"),
            "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0] [2.0, 1.0, 0.0, 5.0, 4.0, 3.0]\n");
}

// Four samples for six pixels leave the end of the second row as NaN. Mirrored, that row reads
// nan, nan, 3.
TEST_F(SxmTest, MissingValuesAreNaN) {
  CoreNodeTree tree;
  tree.insert("/dev1/demods/0/sample", gridNode(demods(4), 2, 3, GridDirection::forward));
  detail::SxmInterface sxm(dir(), "m", 0, 0);
  sxm.save(tree);
  EXPECT_EQ(python(R"(
import numpy
b = open('m_000/dev1_demods_0_sample_00000.sxm', 'rb').read()
v = numpy.frombuffer(b[b.index(b'\x1a\x04') + 2:], '>f4').reshape(16, 6)
print(v[12].tolist(), v[13].tolist())
)"),
            "[0.0, 1.0, 2.0, 3.0, nan, nan] [2.0, 1.0, 0.0, nan, nan, 3.0]\n");
}

// Rows alternate between the images: rows 0 and 2 go forward, 1 and 3 backward, without mirroring.
// Five rows make two pairs, so the fifth, with the values 8 and 9, is dropped with a warning and
// the header gives 2 lines.
TEST_F(SxmTest, BidirectionalGridSplitsRowsAndDropsTheSurplus) {
  std::vector<CoreDouble> samples;
  for (int i = 0; i < 10; ++i) samples.emplace_back(i, i);
  CoreNodeTree tree;
  tree.insert("/dev1/x", gridNode(samples, 5, 2, GridDirection::bidirectional));
  detail::SxmInterface sxm(dir(), "b", 0, 0);
  testing::LogCapture log;
  sxm.save(tree);
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("values beyond the grid were not written")));
  std::string const file = "b_000/dev1_x_00000.sxm";
  EXPECT_THAT(header(file), HasSubstr(":SCAN_PIXELS:\n2\t2\n"));
  EXPECT_THAT(header(file), HasSubstr(":Grid>Scan direction:\nbidirectional\n"));
  EXPECT_EQ(python(R"(
import numpy
b = open(')" + file + R"(', 'rb').read()
print(numpy.frombuffer(b[b.index(b'\x1a\x04') + 2:], '>f4').reshape(2, 4).tolist())
)"),
            "[[0.0, 1.0, 4.0, 5.0], [2.0, 3.0, 6.0, 7.0]]\n");
}

// x and y of 1 make 45 degrees, which is 42 34 00 00 as a big-endian float. With one pixel per
// image, byte 8 * 4 starts image 8, the forward phase.
TEST_F(SxmTest, PhaseAngleInDegrees) {
  std::vector<CoreDemodSample> one(1);
  one[0].x = 1;
  one[0].y = 1;
  CoreNodeTree tree;
  tree.insert("/dev1/demods/0/sample", gridNode(one, 1, 1, GridDirection::forward));
  detail::SxmInterface sxm(dir(), "p", 0, 0);
  sxm.save(tree);
  std::string const bytes = images("p_000/dev1_demods_0_sample_00000.sxm");
  ASSERT_EQ(bytes.size(), 16u * 4);
  EXPECT_EQ(bytes.substr(8 * 4, 4), std::string("\x42\x34\x00\x00", 4));
}

// Numbering starts at 5 and the empty second chunk uses up no number, so the third chunk gets 6.
// The fourth has data but no grid and gives no file.
TEST_F(SxmTest, OneFilePerGridChunkNumberedFromTheFirstNumber) {
  auto node = chunkedNode<CoreDouble>({{CoreDouble(1, 1)}, {}, {CoreDouble(2, 1.0)}, {CoreDouble(3, 3)}});
  auto chunk = node->begin();
  for (int i = 0; i < 3; ++i, ++chunk) {
    (*chunk)->header->gridRows = 1;
    (*chunk)->header->gridCols = 1;
  }
  CoreNodeTree tree;
  tree.insert("/dev1/x.y", node);
  tree.insert("/dev1/int", chunkedNode<CoreInteger>({{}, {}, {}, {}, {}}));
  detail::SxmInterface sxm(dir(), "n", 0, 5);
  // The result matches the five chunks of the longer node, although only two files are written.
  EXPECT_EQ(sxm.save(tree), 5u);
  EXPECT_TRUE(exists(path("n_000/dev1_x_y_00005.sxm")));
  EXPECT_TRUE(exists(path("n_000/dev1_x_y_00006.sxm")));
  EXPECT_FALSE(exists(path("n_000/dev1_x_y_00007.sxm")));
  EXPECT_EQ(images("n_000/dev1_x_y_00006.sxm"), std::string("\x3F\x80\x00\x00\x3F\x80\x00\x00", 8));
  EXPECT_EQ(sxm.getBytesSaved(), readFile(path("n_000/dev1_x_y_00005.sxm")).size() * 2);
}

// Data of which the format takes nothing (a sweep, values without a grid) is no save that wrote its files:
// it throws and writes no file. Beside a grid it is left out, and nodes without data count for nothing.
TEST_F(SxmTest, DataWithoutAGridIsRefusedAndWritesNoFile) {
  auto sweep = [] {
    CoreSweeperWave wave(CoreSweeperWave::DemodResult, 2, 0, 0, 0);
    wave.insertData("grid", std::vector<double>{1e3, 2e3});
    return chunkedNode<CoreSweeperWave>({{wave}});
  };
  struct Case {
    char const* name;
    std::shared_ptr<QxNode> node;
  };
  // The name also serves as the save name, so each case has its own folder to look for. The node
  // without data beside it must not turn the refusal into a success.
  for (auto const& c : {Case{"sweep", sweep()}, Case{"nogrid", chunkedNode<CoreDemodSample>({demods(3)})}}) {
    CoreNodeTree tree;
    tree.insert("/dev1/demods/0/sample", c.node);
    tree.insert("/dev1/int", chunkedNode<CoreInteger>({{}, {}}));
    detail::SxmInterface sxm(dir(), c.name, 0, 0);
    try {
      sxm.save(tree);
      ADD_FAILURE() << c.name << ": saved";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(),
                   "Nothing to save as SXM: the format takes grids of demodulator, double, scope and impedance data.")
          << c.name;
    }
    EXPECT_EQ(sxm.getBytesSaved(), 0u) << c.name;
    EXPECT_FALSE(exists(path(std::string(c.name) + "_000"))) << c.name;
  }

  CoreNodeTree beside;
  beside.insert("/dev1/demods/0/sample", gridNode(demods(1), 1, 1, GridDirection::forward));
  beside.insert("/dev1/demods/1/sample", sweep());
  detail::SxmInterface sxm(dir(), "beside", 0, 0);
  sxm.save(beside);
  EXPECT_TRUE(exists(path("beside_000/dev1_demods_0_sample_00000.sxm")));
  EXPECT_FALSE(exists(path("beside_000/dev1_demods_1_sample_00000.sxm")));
  // A tree whose only chunk is empty does not throw, unlike data the format cannot take.
  CoreNodeTree empty;
  empty.insert("/dev1/demods/0/sample", chunkedNode<CoreDemodSample>({{}}));
  EXPECT_EQ(sxm.save(empty), 1u);
}

// The channel number is read from the path: here it is empty, or too long for a 64-bit integer.
// The grid itself is valid, so it gives no other reason to throw.
TEST_F(SxmTest, UnreadableChannelNumberIsAnError) {
  for (std::string const path : {"/dev1/demods//sample", "/dev1/demods/99999999999999999999999/sample"}) {
    CoreNodeTree tree;
    tree.insert(path, gridNode(demods(1), 1, 1, GridDirection::forward));
    detail::SxmInterface sxm(dir(), "c", 0, 0);
    EXPECT_THROW(sxm.save(tree), Exception) << path;
  }
}

}  // namespace
}  // namespace tolva
