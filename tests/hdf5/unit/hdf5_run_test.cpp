// Saves of one run through one interface, which keeps the file open between
// them, against the same saves each through an interface of its own, which
// opens and looks up the file afresh: h5py reads the same from both.
#include <complex>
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

// Growing datasets that another writer made, compressed or in another byte
// order, take what a save appends through the library's filters and
// conversions: their values read back whole and they keep how they are stored.
TEST_F(HDF5RunTest, AppendsToForeignGrowingDatasetsThroughTheirFiltersAndTypes) {
  boost::filesystem::create_directories(path("run_000"));
  EXPECT_EQ(python("import h5py, numpy as np\n"
                   "with h5py.File('run_000/run_00000.h5', 'w') as f:\n"
                   "    g = f.create_group('/000/dev1/demods/0/sample')\n"
                   "    g.create_dataset('x', data=np.arange(5.0), maxshape=(None,), chunks=(100,),"
                   " compression='gzip')\n"
                   "    g.create_dataset('timestamp', data=np.arange(5, dtype='>u8'), maxshape=(None,),"
                   " chunks=(100,))\n"),
            "");
  {
    HDF5Interface run(dir(), "run", 0, "daq", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile);
    std::uint64_t next = 5;
    for (std::size_t size : {250, 100, 37}) {
      std::vector<CoreDemodSample> demods;
      for (std::size_t i = 0; i < size; ++i) demods.push_back(demod(next + i, static_cast<double>(next + i)));
      CoreNodeTree tree;
      tree["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>({demods}, false);
      run.save(tree);
      next += size;
    }
  }
  EXPECT_EQ(python("import h5py, numpy as np\n"
                   "with h5py.File('run_000/run_00000.h5', 'r') as f:\n"
                   "    g = f['/000/dev1/demods/0/sample']\n"
                   "    expected = {'x': np.arange(392.0), 'timestamp': np.arange(392), 'y': np.arange(5, 392) + 0.5}\n"
                   "    for name, values in expected.items():\n"
                   "        d = g[name]\n"
                   "        print(name, d.dtype.str, d.compression, d.chunks, np.array_equal(d[()], values))\n"),
            "x <f8 gzip (100,) True\n"
            "timestamp >u8 None (100,) True\n"
            "y <f8 None (250,) True\n");
}

// A longer run of every kind of save a recording makes: streamed nodes of
// several sample types with several chunks in one save, empty chunks, nodes
// that come and go, chunked nodes beside streamed ones, text and complex
// values; as single file and as a file per chunk group.
std::vector<CoreNodeTree> mixedRun() {
  std::vector<CoreNodeTree> saves;
  std::uint64_t next = 0;
  for (std::size_t k = 0; k < 7; ++k) {
    CoreNodeTree tree;
    std::size_t const size = std::vector<std::size_t>{120, 0, 999, 1, 64, 3000, 7}[k];
    std::vector<std::vector<CoreDemodSample>> demodChunks(k % 3 + 1);
    for (std::size_t i = 0; i < size; ++i) {
      demodChunks[i % demodChunks.size()].push_back(demod(next + i, 0.25 * static_cast<double>(next + i)));
    }
    tree["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>(demodChunks, false);
    std::vector<CoreImpedanceSample> impedance;
    for (std::size_t i = 0; i < size / 3; ++i) {
      CoreImpedanceSample s;
      s.timestamp = next + 3 * i;
      s.realz = static_cast<double>(i);
      s.imagz = -static_cast<double>(i);
      s.frequency = 1e3;
      s.flags = static_cast<std::uint32_t>(i % 5);
      s.trigger = static_cast<std::uint32_t>(k);
      if (i % 7 != 0) s.drive = 0.125 * static_cast<double>(i);
      impedance.push_back(s);
    }
    tree["/dev1/imps/0/sample"] = nodeOf<CoreImpedanceSample>({impedance}, false);
    if (k % 2 == 0) {
      std::vector<CoreComplex> values;
      for (std::size_t i = 0; i < k + 1; ++i) {
        CoreComplex c(std::complex<double>(static_cast<double>(i), -0.5 * static_cast<double>(k)));
        c.timestamp = next + i;
        values.push_back(c);
      }
      tree["/dev1/complex"] = nodeOf<CoreComplex>({values}, false);
    }
    tree["/dev1/text"] = nodeOf<CoreString>({{CoreString(next, "text " + std::to_string(k))},
                                             {CoreString(next + 1, k == 3 ? "" : "\u00e9t\u00e9")}},
                                            false);
    tree["/dev1/chunked"] = nodeOf<CoreDouble>(
        {doubles(4, next, static_cast<double>(k)), doubles(2, next + 9, -static_cast<double>(k))}, true,
        {500 + k, 900 + k});
    next += size + 10;
    saves.push_back(std::move(tree));
  }
  return saves;
}

// Every object of every file below the folder, described as h5py reads it
// (the creation date and the release only by name), and the SHA-1 of that.
constexpr char const* kDescribe = R"(
import hashlib, os, sys, h5py, numpy as np
def value(v):
    return repr(v.tolist() if isinstance(v, np.ndarray) else v)
lines = []
for root, _, names in sorted(os.walk(sys.argv[1])):
    for file in sorted(names):
        with h5py.File(os.path.join(root, file), 'r') as f:
            found = [('/', f)]
            f.visititems(lambda name, obj: found.append((name, obj)))
            for name, obj in found:
                lines.append(file + ':' + name + ' ' + type(obj).__name__)
                for key in sorted(obj.attrs):
                    hidden = key in ('file creation date', 'Meridan Release', 'Meridan Version')
                    lines.append('  @' + key + ('' if hidden else ' ' + value(obj.attrs[key])))
                if isinstance(obj, h5py.Dataset):
                    lines.append('  %s %s %s %s' % (obj.dtype.descr, obj.shape, obj.chunks, obj.maxshape))
                    lines.append('  ' + value(obj[()]))
text = '\n'.join(lines)
print(len(lines), hashlib.sha1(text.encode()).hexdigest())
)";

// What h5py reads of such a run, recorded from the export that opened and
// looked up the file afresh for every save: the objects, their attributes,
// types, shapes, chunking and values stay the same.
TEST_F(HDF5RunTest, RunOfSavesReadsBackAsRecorded) {
  struct Case {
    FileFormatProperties::FileStructure structure;
    bool autosave;
    char const* described;
  };
  for (Case const& c : {Case{FileFormatProperties::SingleFile, false, "193 19ca04911b77df6d9c1c915bba7f8d5153f845c8"},
                        Case{FileFormatProperties::FilePerGroup, true, "1168 b6298bdf899f7b7b0f9b35d0b7c5f5612a4f4b29"}}) {
    std::string const folder = path(c.autosave ? "per-group" : "single");
    {
      HDF5Interface run(folder, "run", 3, "daq", DeviceType("RHVLI", ""), 2, c.autosave, c.structure);
      for (auto const& tree : mixedRun()) run.save(tree);
    }
    writeFile(path("describe.py"), kDescribe);
    EXPECT_EQ(python("import runpy, sys\n"
                     "sys.argv = ['describe.py', '" + folder + "']\n"
                     "runpy.run_path('describe.py')\n"),
              std::string(c.described) + "\n")
        << folder;
  }
}

}  // namespace
}  // namespace tolva::testing
