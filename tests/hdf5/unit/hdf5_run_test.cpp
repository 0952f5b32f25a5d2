// Saves of one run through one interface, which keeps the file open between
// them, against the same saves each through an interface of its own, which
// opens and looks up the file afresh: h5py reads the same from both.
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files_fixture.h"
#include "hdf5_nodes.h"
#include "hdf5_read.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;

// The trees of a run: streamed nodes of several sizes (across the chunk size
// the first write sets), an empty streamed chunk, and a chunked node that
// rewrites its one-row dataset.
std::vector<CoreNodeTree> runOfSaves() {
  std::vector<CoreNodeTree> saves;
  std::uint64_t next = 0;
  for (std::size_t size : {150, 100, 400, 0, 1, 220}) {
    CoreNodeTree tree;
    std::vector<CoreDemodSample> demods;
    for (std::size_t i = 0; i < size; ++i) demods.push_back(demod(next + i, 0.5 * static_cast<double>(next + i)));
    tree["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>({demods}, false);
    tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(size / 2, next, 1e3 + static_cast<double>(next))}, false);
    tree["/dev1/text"] = nodeOf<CoreString>({{CoreString(next, "save " + std::to_string(saves.size()))}}, false);
    tree["/dev1/chunked"] = nodeOf<CoreDouble>({doubles(3, 0, static_cast<double>(saves.size()))}, true);
    next += size;
    saves.push_back(std::move(tree));
  }
  return saves;
}

// Compares two files object by object: kinds, attributes (but the creation
// date), types, shapes, chunking and values (NaN equal to NaN).
constexpr char const* kCompare = R"(
import sys, h5py, numpy as np
def same(x, y):
    if isinstance(x, np.ndarray) and x.dtype.kind == 'f':
        return x.shape == y.shape and np.array_equal(x, y, equal_nan=True)
    if isinstance(x, np.ndarray):
        return x.dtype == y.dtype and x.shape == y.shape and x.tolist() == y.tolist()
    return x == y
def objects(f):
    found = {'/': f}
    f.visititems(lambda name, obj: found.__setitem__(name, obj))
    return found
with h5py.File(sys.argv[1], 'r') as a, h5py.File(sys.argv[2], 'r') as b:
    oa, ob = objects(a), objects(b)
    assert sorted(oa) == sorted(ob), (sorted(oa), sorted(ob))
    for name in sorted(oa):
        x, y = oa[name], ob[name]
        assert type(x) == type(y), name
        assert sorted(x.attrs) == sorted(y.attrs), name
        for key in x.attrs:
            assert key == 'file creation date' or same(x.attrs[key], y.attrs[key]), (name, key)
        if isinstance(x, h5py.Dataset):
            assert (x.dtype, x.shape, x.chunks, x.maxshape) == (y.dtype, y.shape, y.chunks, y.maxshape), name
            assert same(x[()], y[()]), name
    print(len(oa), a['/000/dev1/demods/0/sample/x'].shape[0], a['/000/dev1/demods/0/sample/x'].chunks[0],
          a['/000/dev1/x/value'].shape[0], [t.decode() for t in a['/000/dev1/text/value'][()]],
          a['/000/dev1/chunked/value'][()].tolist())
)";

class HDF5RunTest : public TempDirTest {};

TEST_F(HDF5RunTest, OneInterfaceWritesWhatInterfacesOfTheirOwnWrite) {
  auto const saves = runOfSaves();
  {
    HDF5Interface run(path("one"), "run", 0, "daq", DeviceType("RHVLI", ""), 0, false,
                      FileFormatProperties::SingleFile);
    for (std::size_t k = 0; k < saves.size(); ++k) {
      run.save(saves[k]);
      if (k == 2) {
        // Between saves the file on disk is complete: a copy of it reads back.
        boost::filesystem::copy_file(path("one/run_000/run_00000.h5"), path("middle.h5"));
        EXPECT_EQ(run.getBytesSaved(), boost::filesystem::file_size(path("middle.h5")));
      }
    }
  }
  for (auto const& tree : saves) saveTree(tree, path("each"), "run", 0, "daq");

  writeFile(path("compare.py"), kCompare);
  EXPECT_EQ(python("import runpy, sys\n"
                   "sys.argv = ['compare.py', 'one/run_000/run_00000.h5', 'each/run_000/run_00000.h5']\n"
                   "runpy.run_path('compare.py')\n"),
            "25 871 150 435 ['save 0', 'save 1', 'save 2', 'save 3', 'save 4', 'save 5'] [5.0, 6.0, 7.0]\n");
  h5::File const middle = h5::File::openReadOnly(path("middle.h5"));
  EXPECT_THAT(shapeOf(middle.id(), "/000/dev1/demods/0/sample/timestamp"), ElementsAre(650u));
  EXPECT_THAT(h5::readVector<double>(middle.id(), "/000/dev1/chunked/value"), ElementsAre(2.0, 3.0, 4.0));
}

TEST_F(HDF5RunTest, FileTakenAwayBetweenSavesIsMadeAgain) {
  auto const saves = runOfSaves();
  HDF5Interface run(dir(), "run", 0, "daq", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile);
  run.save(saves[0]);
  boost::filesystem::rename(path("run_000/run_00000.h5"), path("moved.h5"));
  run.save(saves[1]);
  boost::filesystem::remove(path("run_000/run_00000.h5"));
  run.save(saves[2]);

  // Nothing of a later save went into a file no longer at the path.
  h5::File const moved = h5::File::openReadOnly(path("moved.h5"));
  EXPECT_THAT(shapeOf(moved.id(), "/000/dev1/demods/0/sample/x"), ElementsAre(150u));
  h5::File const last = h5::File::openReadOnly(path("run_000/run_00000.h5"));
  EXPECT_THAT(shapeOf(last.id(), "/000/dev1/demods/0/sample/x"), ElementsAre(400u));
  EXPECT_THAT(h5::readVector<unsigned long>(last.id(), "/000/dev1/demods/0/sample/timestamp").front(), 250u);
}

}  // namespace
}  // namespace tolva::testing
