/*
 * Checks that loadHDF5file brings saved nodes back under another device name and refuses files it
 * cannot use with a definite message. The fixture writes a good export, lets h5py change copies of
 * it or make new files, and turns each load into either a message or "(loaded)". The tests keep
 * their bad files in tables, in which the position of a case links its script, its file and its
 * expected message. An export must exist before its copies are edited, and all edits must be done
 * before the first load of an edited file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "base/errors/exception.h"
#include "files/files_fixture.h"
#include "files/hdf5/hdf5_loader.h"
#include "hdf5_nodes.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HDF5LoaderTest : public TempDirTest {
 protected:
  // A file as the export writes it: a chunked double node, a float scope and
  // a sweep result of the device dev1234.
  std::string exported() {
    CoreNodeTree tree;
    // Six samples in rows of two. The empty list leaves the creation timestamp at its default of
    // 1000, and the 2 is the gridRows value that the first test expects back.
    tree["/dev1234/x"] = nodeOf<CoreDouble>({doubles(6, 100, 0.5)}, true, {}, 2);
    // Format 2 is the float one; a wave of integers is refused by the loader, as the "int16" case
    // below shows.
    tree["/dev1234/scopes/0/wave"] = nodeOf<CoreScopeWave>({{scopeWave(50, 2, 8)}}, true);
    tree["/dev1234/sweep"] = nodeOf<CoreSweeperWave>({{sweepResult(77)}}, true);
    saveTree(tree, dir(), "ex");
    return path("ex_000/ex_00000.h5");
  }

  std::vector<std::string> load(CoreNodeTree& tree, std::string const& file, std::string const& module = "sweeper") {
    // The 1000 is the base of the creation timestamps that loaded chunks receive, and "dev99"
    // replaces the device name stored in the file.
    return loadHDF5file(tree, file, 1000, module, "dev99", DeviceType("RHVLI", ""));
  }

  // The message of the failure of loading `file`; nothing may go to stderr.
  std::string failure(std::string const& file, std::string const& module = "sweeper") {
    // A new tree for each call keeps one load from affecting the next. The HDF5 library prints its
    // error stack to stderr by default, so the capture fails any load that lets this output
    // through.
    CoreNodeTree tree;
    ::testing::internal::CaptureStderr();
    std::string message;
    try {
      load(tree, file, module);
      // Reached only when nothing was thrown. The marker lets a table hold accepted files next to
      // refused ones.
      message = "(loaded)";
    } catch (Exception const& e) {
      message = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return message;
  }

  // One file to make: `name` becomes its file name without the extension, and `script` is Python
  // that finds the open file as `f`.
  struct Edit {
    std::string name;
    std::string script;
    std::string from;  // empty: a new file
  };
  // Runs h5py once over several files, each a copy of its `from` (or a new
  // file) changed by its script with `f` open; returns their paths.
  std::vector<std::string> edited(std::vector<Edit> const& edits) {
    std::string script = "import h5py, numpy as np, shutil\n";
    std::vector<std::string> targets;
    for (auto const& e : edits) {
      std::string const target = path(e.name + ".h5");
      targets.push_back(target);
      // The copy has to come before the open: mode 'a' then changes the copy and leaves the export
      // intact for other cases. Without a copy, the same mode creates an empty file.
      if (!e.from.empty()) script += "shutil.copyfile(r'''" + e.from + "''', r'''" + target + "''')\n";
      // Each script runs in a dictionary of its own, so a `g` or `node` defined by one is not
      // visible to the next. The script sits inside a raw string in triple single quotes and
      // therefore must not contain three of them in a row.
      script += "f = h5py.File(r'''" + target + "''', 'a')\nexec(r'''" + e.script +
                "\n''', {'f': f, 'h5py': h5py, 'np': np})\nf.close()\n";
    }
    python(script);
    // The paths keep the order of `edits`, which callers rely on to match files with cases.
    return targets;
  }
};

TEST_F(HDF5LoaderTest, ReadsExportedNodesIntoTheDevice) {
  std::string const file = exported();
  CoreNodeTree tree;
  // The counter is static and moves on with loads elsewhere in the process, so the test notes its
  // value first and checks differences. From 4, the first load stamps 1005 and the second 1006.
  std::uint32_t const counter = HDF5Loader::counter_i.load();
  EXPECT_THAT(load(tree, file), ElementsAre("/dev99/scopes/0/wave", "/dev99/sweep", "/dev99/x"));

  auto const& x = dynamic_cast<QxData<CoreDouble> const&>(*tree.at("/dev99/x"));
  ASSERT_EQ(x.size(), 1u);
  EXPECT_TRUE(x.isChunked());
  auto const& chunk = **x.begin();
  ASSERT_EQ(chunk.data.size(), 6u);
  // doubles(6, 100, 0.5) puts timestamp 100 + 4 and value 0.5 + 4 at index 4.
  EXPECT_EQ(chunk.data[4].timestamp, 104u);
  EXPECT_EQ(chunk.data[4].value, 4.5);
  EXPECT_EQ(chunk.header->name, "loaded chunk0");
  EXPECT_EQ(chunk.header->gridRows, 2u);
  EXPECT_EQ(chunk.header->createdTimestamp, 1000u + counter + 1);
  EXPECT_DOUBLE_EQ(x.getTimeBase(), 1.0 / 60e6);

  auto const& scope = dynamic_cast<QxData<CoreScopeWave> const&>(*tree.at("/dev99/scopes/0/wave"));
  auto const& wave = (*scope.begin())->data.at(0);
  EXPECT_EQ(wave.floatData.size(), 8u);
  // Index 2 of the float pattern: 2 * 0.25 - 1 = -0.5, exact in float.
  EXPECT_EQ(wave.floatData[2], -0.5f);
  EXPECT_EQ(wave.channelscaling[3], 2.0f);
  EXPECT_EQ(wave.sequencenumber, 7u);

  auto const& sweep = dynamic_cast<QxData<CoreSweeperWave> const&>(*tree.at("/dev99/sweep"));
  auto const& result = (*sweep.begin())->data.at(0);
  EXPECT_EQ(result.timestamp(), 77u);
  EXPECT_THAT(result.doubleSignal("grid"), ElementsAre(1.0, 2.0, 3.0));
  EXPECT_THAT(result.uint64Signal("count"), ElementsAre(5u, 6u, 7u));

  // A second load appends a chunk to each node, stamped with the next count.
  load(tree, file);
  // `x` refers to the node from the first load, so this also needs the second load to extend that
  // node and not to put a new one in its place.
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x.back()->header->createdTimestamp, 1000u + counter + 2);
}

TEST_F(HDF5LoaderTest, RefusesFilesOfOtherVersionsModulesAndWaves) {
  std::string const file = exported();
  struct Case {
    Edit edit;
    std::string message;
  };
  // The version cases sit on both sides of the accepted range: 2.0 and -0.5 are refused, 1.99 is
  // the last that loads. A dataset is deleted before it is stored with another type or shape,
  // because h5py does not overwrite an existing name.
  std::vector<Case> const cases = {
      {{"v2", "f.attrs['Meridan HDF5 Version'] = '2.0'", file},
       "Loading supported only for MeridanHDF5Version 0.000000 to 1.990000"},
      {{"vneg", "f.attrs['Meridan HDF5 Version'] = '-0.5'", file},
       "Loading supported only for MeridanHDF5Version 0.000000 to 1.990000"},
      {{"v199", "f.attrs['Meridan HDF5 Version'] = '1.99'", file}, "(loaded)"},
      {{"family", "f.attrs['devicetype'] = 'KX4'", file}, "Loading only allowed for same device families"},
      {{"int16", "g = f['/000/dev1234/scopes/0/wave']\ndel g['wave']\ng['wave'] = np.arange(8, dtype=np.int16)", file},
       "Loading only supported for float waves."},
      {{"outside", "f['/000/stray'] = np.zeros(3)", file}, "Cannot load file, found data outside of nodes."},
      {{"demod", "f['/000/dev1234/x'].attrs['nodetype'] = 'CoreDemodSample'", file},
       "Unknown node type. Cannot load file."},
  };
  std::vector<Edit> edits;
  for (auto const& c : cases) edits.push_back(c.edit);
  std::vector<std::string> const files = edited(edits);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failure(files[i]), cases[i].message) << files[i];
  // The untouched export names the module "sweeper", the default of saveTree, so asking for
  // another module is the only reason to refuse it.
  EXPECT_EQ(failure(file, "zoomfft"), "Loading data from different module.");
}

// Files that another program made, well or badly.
TEST_F(HDF5LoaderTest, ReadsForeignFilesAndRefusesDamagedOnes) {
  // Preamble for files made from nothing: the three attributes that get a file past the version,
  // family and module checks, and a helper for a minimal node. The helper writes no chunk header,
  // unlike the export.
  std::string const header = R"(
f.attrs['Meridan HDF5 Version'] = '1.0'
f.attrs['devicetype'] = 'RHVLI'
f.attrs['module'] = 'sweeper'
def node(path, values, stamps):
    g = f.create_group(path)
    g.attrs['nodetype'] = 'CoreDouble'
    g.attrs['timebase'] = 0.5
    g['value'] = values
    g['timestamp'] = stamps
)";
  std::string const simple = header + "node('/000/dev1/x', np.arange(3.0), np.arange(3, dtype=np.uint64))\n";
  std::string const file = exported();
  std::string const scope = "g = f['/000/dev1234/scopes/0/wave']\n";
  struct Case {
    Edit edit;
    std::string message;
  };
  // Each file has one defect. "huge" declares 10^12 doubles, about 8 TB, but stores none, so the
  // declared size has to be checked before memory is reserved for it. "loop" links a group into
  // itself, and a walk that did not notice this would never end. "soft" is a link to a path that
  // does not exist.
  std::vector<Case> const cases = {
      {{"short", header + "node('/000/dev1/x', np.arange(3.0), np.arange(2, dtype=np.uint64))"},
       "does not hold one timestamp for each value"},
      {{"huge", simple + "del f['/000/dev1/x/value']\n"
                         "f['/000/dev1/x'].create_dataset('value', shape=(10**12,), chunks=(1000,), dtype='f8')"},
       "exceeds the data stored for it"},
      {{"loop", header + "g = f.create_group('/000/a')\ng['again'] = g"}, "linked more than once"},
      {{"soft", header + "f['/000/link'] = h5py.SoftLink('/nowhere')"}, "found data outside of nodes"},
      {{"header", simple + "f['/000/dev1/x/chunkheader'] = np.zeros(1, dtype=[('gridrows', 'u4'), ('name', 'u8')])"},
       "/x/chunkheader': it is no chunk header record"},
      {{"scalar", scope + "del g['dt']\ng['dt'] = np.zeros(2)", file},
       "/wave/dt': it holds 2 values where one is expected"},
      {{"array", scope + "del g['channelinput']\ng['channelinput'] = np.zeros(3, dtype=np.uint8)", file},
       "/wave/channelinput': it holds 3 values where four are expected"},
      {{"sweep", "g = f['/000/dev1234/sweep']\ndel g['grid']\ng['grid'] = np.zeros(2)", file},
       "holds 2 values for 3 sweep points"},
  };
  // The good file goes first, so case i is found at files[i + 1]. Its 3 by 2 grid is read row by
  // row: index 3 is row 1, column 1, with value 3 and timestamp 3.
  std::vector<Edit> edits = {{"good", header + "node('/000/dev1/grid', np.arange(6.0).reshape(3, 2), "
                                                "np.arange(6, dtype=np.uint64).reshape(3, 2))"}};
  for (auto const& c : cases) edits.push_back(c.edit);
  std::vector<std::string> const files = edited(edits);

  CoreNodeTree tree;
  EXPECT_THAT(load(tree, files[0]), ElementsAre("/dev99/grid"));
  auto const& node = dynamic_cast<QxData<CoreDouble> const&>(*tree.at("/dev99/grid"));
  auto const& chunk = **node.begin();
  ASSERT_EQ(chunk.data.size(), 6u);
  EXPECT_EQ(chunk.data[3].value, 3.0);
  EXPECT_EQ(chunk.data[3].timestamp, 3u);
  // Without a stored chunk header the name stays empty, and no data loss is reported.
  EXPECT_EQ(chunk.header->name, "");
  EXPECT_FALSE(chunk.continuousTime.dataLoss);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Only a part of the message is compared, since several messages also contain the path of the
    // node.
    EXPECT_THAT(failure(files[i + 1]), HasSubstr(cases[i].message)) << files[i + 1];
  }
}

TEST_F(HDF5LoaderTest, RefusesFilesThatAreNoHDF5OrCutShort) {
  std::string const file = exported();
  std::string const text = path("text.h5");
  writeFile(text, "not an HDF5 file at all");
  EXPECT_THAT(failure(text), HasSubstr("HDF5: cannot open file"));
  EXPECT_THAT(failure(path("missing.h5")), HasSubstr("HDF5: cannot open file"));

  std::string const content = readFile(file);
  // Three places to cut: the middle, shortly before the end, and 600 bytes in, where little more
  // than the start of the file is left. Each has to end in an error from the loader, not in a
  // partly filled tree that counts as loaded.
  for (std::size_t length : {content.size() / 2, content.size() - 100, std::size_t{600}}) {
    std::string const cut = path("cut" + std::to_string(length) + ".h5");
    writeFile(cut, content.substr(0, length));
    EXPECT_THAT(failure(cut), HasSubstr("HDF5: cannot")) << length;
  }
}

}  // namespace
}  // namespace tolva::testing
