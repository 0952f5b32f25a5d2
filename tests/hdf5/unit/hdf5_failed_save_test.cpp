// A save whose disk fills: the file size limit of the process stands in for the full disk (writes beyond it
// fail with EFBIG, as they fail with ENOSPC on a full disk). The save reports the failure, and the HDF5
// library, which every user of it in the process shares, is left as the save found it: no file or object of
// the save stays in its table, and other files open and close through it as before (under the sanitizer).

#include <hdf5.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files_fixture.h"
#include "files/hdf5/hdf5_interface.h"
#include "hdf5_nodes.h"
#include "support/file_size_limit.h"

namespace tolva::testing {
namespace {

using ::testing::HasSubstr;

// Every identifier the library holds for the application, of every kind.
ssize_t openIdentifiers() { return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL); }

class HDF5FailedSave : public TempDirTest {};

TEST_F(HDF5FailedSave, ReportsTheFailureAndLeavesNothingOfTheFileInTheLibrary) {
  CoreNodeTree tree;
  tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(100000)}, false);
  CoreNodeTree small;
  small["/dev1/x"] = nodeOf<CoreDouble>({doubles(3)}, false);
  // The library is in use before the save: the counts below are against this.
  HDF5Interface(dir(), "before", 0, "sweeper", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile)
      .save(small);
  ssize_t const held = openIdentifiers();

  std::string failure = "no failure";
  {
    FileSizeLimit const limit(64 * 1024);
    try {
      HDF5Interface full(dir(), "full", 0, "sweeper", DeviceType("RHVLI", ""), 0, false,
                         FileFormatProperties::SingleFile);
      full.save(tree);
      full.fileCreator->closeHDF5File();
    } catch (std::exception const& e) {
      failure = e.what();
    }
  }
  EXPECT_THAT(failure, HasSubstr("File too large"));
  EXPECT_EQ(openIdentifiers(), held);

  // Other files through the same library: written, read back, closed, and nothing left open.
  for (int i = 0; i < 3; ++i) {
    std::string const name = "after" + std::to_string(i);
    HDF5Interface(dir(), name, 0, "sweeper", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile)
        .save(small);
    hid_t const file = H5Fopen(path(name + "_000/" + name + "_00000.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_GT(H5Fget_obj_count(file, H5F_OBJ_FILE), 0);
    EXPECT_GE(H5Fclose(file), 0);
  }
  EXPECT_EQ(openIdentifiers(), held);
}

}  // namespace
}  // namespace tolva::testing
