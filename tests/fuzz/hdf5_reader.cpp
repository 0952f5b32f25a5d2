// Saved HDF5 exports as a loader may meet them: files built through the HDF5
// library from the input, which reads as a small program (groups, node
// types, time bases, datasets of any type, rank and extent, compressed or
// not, links) on top of the root attributes the loader checks. Mutating the
// program gives damaged layouts, never a damaged library format, so that what
// is found lies in the loader and not in the library's own file decoder.

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "device/device_type.h"
#include "files/hdf5/h5/h5.h"
#include "files/hdf5/hdf5_compounds.h"
#include "files/hdf5/hdf5_constants.h"
#include "files/hdf5/hdf5_loader.h"
#include "fuzz_input.h"
#include "nodes/core_node_tree.h"
#include "sandbox.h"

using namespace tolva;

namespace {

// Both users index this with below(4), a literal, so a new entry is chosen only when those two
// calls change with the table.
char const* const kNodeTypes[] = {"CoreDouble", "qxScopeWave", "CoreSweeperWave", "CoreInteger"};

// Indexed through std::size, so entries can be added freely, though this shifts which name a
// stored input selects. "wave" is also a name group() uses, so a dataset and a group can compete
// for one path.
char const* const kDatasetNames[] = {
    "value", "timestamp", "chunkheader", "wave", "sweeperheader", "dt", "firstsampletimestamp", "triggertimestamp",
    "enabledchannels", "channelenable", "channelinput", "triggerenable", "triggerinput", "channelbwlimit",
    "channelmath", "channelscaling", "channeloffset", "sequencenumber", "segmentnumber", "totalsegments",
    "blocknumber", "totalsamples", "datatransfermode", "blockmarker", "flags", "sampleformat", "samplecount",
    "centerfrequency", "grid", "bandwidth", "stddev", "pwr", "count", "settimestamp", "nexttimestamp", "tc",
    "tcmeas", "settling", "x", "xstddev", "xpwr", "y", "r", "phase", "frequency", "auxin0", "auxin1", "realz", "imagz",
    "absz", "phasez", "param0", "param1", "drive", "bias"};

// Element types a dataset may be stored with.
hid_t storedType(std::size_t choice, std::vector<h5::Handle>& keep) {
  // A choice of 20 gives 20 % 12 = 8, the chunk header record. The predefined ids belong to the
  // library, while types made here are closed by the handle put in `keep`, so `keep` has to
  // outlive every use of the returned id.
  switch (choice % 12) {
    case 0: return H5T_NATIVE_DOUBLE;
    case 1: return H5T_NATIVE_ULONG;
    case 2: return H5T_NATIVE_UINT;
    case 3: return H5T_NATIVE_UCHAR;
    case 4: return H5T_NATIVE_FLOAT;
    case 5: return H5T_NATIVE_INT;
    case 6: return H5T_NATIVE_SHORT;
    case 7: return H5T_STD_I64BE;
    case 8: keep.push_back(detail::createChunkHeaderCompund()); return keep.back().id();
    case 9: keep.push_back(detail::createSweeperHeaderCompund()); return keep.back().id();
    case 10: keep.push_back(h5::stringType(H5T_CSET_ASCII)); return keep.back().id();
    default: {
      // The predefined string type cannot be changed, so a copy is resized to strings of eight
      // bytes.
      hid_t const fixed = H5Tcopy(H5T_C_S1);
      H5Tset_size(fixed, 8);
      keep.emplace_back(fixed, H5Tclose);
      return fixed;
    }
  }
}

// Turns input values into calls on an open file. `groups_` holds the paths of groups already
// created and supplies the parent for each later step, so it must list nothing that does not
// exist.
class Builder {
 public:
  Builder(fuzz::Input& in, hid_t file) : in_(in), file_(file) { groups_.push_back("/"); }

  void rootAttributes() {
    h5::Handle const root = h5::openGroup(file_, "/");
    char const* const versions[] = {"1.0", "0.5", "1.99", "2.0", "-1", "nan"};
    char const* const types[] = {"VTRLI", "KX4LI", "RHVLI", ""};
    // An attribute is written when its flag is false, so exhausted input, which reads as zeros,
    // still gives a complete root: "1.0", "VTRLI" and "daq".
    if (!in_.flag()) h5::writeAttribute(root.id(), HDF5Constants::MeridanHDF5VersionKeyword, versions[in_.below(6)]);
    if (!in_.flag()) h5::writeAttribute(root.id(), HDF5Constants::deviceTypeKeyword, types[in_.below(4)]);
    if (!in_.flag()) h5::writeAttribute(root.id(), HDF5Constants::moduleKeyword, in_.flag() ? "sweep" : "daq");
  }

  void step() {
    // Two of the seven cases lead to dataset(): a byte of 10 gives 10 % 7 = 3, for instance.
    switch (in_.take<std::uint8_t>() % 7) {
      case 0: group(); break;
      case 1: nodeType(); break;
      case 2: timeBase(); break;
      case 3:
      case 4: dataset(); break;
      case 5: link(); break;
      default: nodeGroup(); break;
    }
  }

 private:
  // The root entry keeps the bound above zero. The result refers into `groups_`, so it must not be
  // used after a push_back.
  std::string const& pick() { return groups_[in_.below(static_cast<std::uint32_t>(groups_.size()))]; }
  std::string child(std::string const& parent, std::string const& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
  }

  void group() {
    char const* const names[] = {"dev1", "demods", "0", "sample", "scopes", "wave", "sweeps", "1"};
    auto const path = child(pick(), names[in_.below(8)]);
    // The path may already be a group or a dataset. Skipping it also keeps duplicates out of
    // `groups_`.
    if (H5Lexists(file_, path.c_str(), H5P_DEFAULT) > 0) return;
    h5::createGroup(file_, path);
    groups_.push_back(path);
  }

  // A group with a node type and a time base: the loader's node groups.
  void nodeGroup() {
    // The list only grows, and this step adds to it, so the number is never reused: the first such
    // group under a fresh root is "/n1", the next ends in "n2". No existence check is needed.
    auto const path = child(pick(), "n" + std::to_string(groups_.size()));
    h5::createGroup(file_, path);
    groups_.push_back(path);
    h5::Handle const g = h5::openGroup(file_, path);
    h5::writeAttribute(g.id(), "nodetype", kNodeTypes[in_.below(4)]);
    h5::writeAttribute(g.id(), "timebase", 1e-9);
  }

  void nodeType() {
    h5::Handle const g = h5::openGroup(file_, pick());
    if (h5::hasAttribute(g.id(), "nodetype")) return;
    if (in_.flag()) {
      h5::writeAttribute(g.id(), "nodetype", kNodeTypes[in_.below(4)]);
    } else {
      // A number where the other branch stores text, so the loader also meets the wrong attribute
      // type.
      h5::writeAttribute(g.id(), "nodetype", 3.0);
    }
  }

  void timeBase() {
    h5::Handle const g = h5::openGroup(file_, pick());
    if (h5::hasAttribute(g.id(), "timebase")) return;
    if (in_.flag()) {
      // Any eight bytes become the double, so NaN, infinities, zero and negative values occur.
      h5::writeAttribute(g.id(), "timebase", in_.take<double>());
    } else {
      h5::writeAttribute(g.id(), "timebase", "fast");
    }
  }

  void dataset() {
    auto const& parent = pick();
    auto const path = child(parent, kDatasetNames[in_.below(std::size(kDatasetNames))]);
    if (H5Lexists(file_, path.c_str(), H5P_DEFAULT) > 0) return;
    std::vector<h5::Handle> keep;
    auto const typeChoice = in_.take<std::uint8_t>();
    hid_t const type = storedType(typeChoice, keep);
    // Rank is 0 to 3. Rank 0 is a scalar and leaves `count` at 1, while extents of 0 to 8 allow at
    // most 512 elements. One zero extent, as in 3 x 0 x 2, makes `count` 0.
    auto const rank = in_.below(4);
    std::vector<hsize_t> dims(rank);
    hsize_t count = 1;
    for (auto& d : dims) {
      d = in_.below(9);
      count *= d;
    }
    hid_t const space = rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(rank), dims.data(), nullptr);
    h5::Handle const spaceHandle(space, H5Sclose);
    hid_t const dcpl = H5Pcreate(H5P_DATASET_CREATE);
    h5::Handle const dcplHandle(dcpl, H5Pclose);
    // Deflate needs a chunked layout, and chunks need a rank and non-zero extents. The single
    // chunk spans the whole dataset.
    if (rank > 0 && count > 0 && in_.flag()) {
      std::vector<hsize_t> chunks(dims.begin(), dims.end());
      H5Pset_chunk(dcpl, static_cast<int>(rank), chunks.data());
      H5Pset_deflate(dcpl, 1);
    }
    hid_t const dataset = H5Dcreate2(file_, path.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    // The C calls report failure by return value rather than by exception, so a refused dataset is
    // skipped and building goes on.
    if (dataset < 0) return;
    h5::Handle const datasetHandle(dataset, H5Dclose);
    if (count == 0 || in_.flag()) return;  // extent without written data
    std::size_t const size = H5Tget_size(type);
    // Zero-filled, so elements the input is too short to cover are written as zeros.
    std::vector<unsigned char> values(count * size);
    if (H5Tget_class(type) == H5T_COMPOUND && H5Tget_size(type) == detail::kChunkHeaderRecordSize) {
      // The record's name member is a pointer to a text; every record names "chunk".
      static char const name[] = "chunk";
      char const* pointer = name;
      for (hsize_t i = 0; i < count; ++i) {
        auto const raw = in_.bytes(size);
        if (!raw.empty()) std::memcpy(values.data() + i * size, raw.data(), raw.size());
        // Must follow the copy of the raw bytes: the library follows this pointer while writing,
        // and input bytes left in its place would be taken as an address. The offset has to match
        // the record's layout.
        std::memcpy(values.data() + i * size + 152, &pointer, sizeof pointer);
      }
    } else if (H5Tis_variable_str(type) > 0) {
      static char const text[] = "text";
      char const* pointer = text;
      // A variable-length string element is itself a pointer, so no input is consumed for the
      // contents here.
      for (hsize_t i = 0; i < count; ++i) std::memcpy(values.data() + i * size, &pointer, sizeof pointer);
    } else {
      auto const raw = in_.bytes(values.size());
      if (!raw.empty()) std::memcpy(values.data(), raw.data(), raw.size());
    }
    H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  }

  void link() {
    // The target can be the root or an ancestor of the new link, so the loader can meet cycles.
    // Links are not added to `groups_`, so later steps never pick them as parents.
    auto const& target = pick();
    auto const path = child(pick(), "l" + std::to_string(links_++));
    if (in_.flag()) {
      H5Lcreate_hard(file_, target.c_str(), file_, path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    } else {
      // A soft link stores only the path text, resolved when it is followed, whereas the hard link
      // refers to the object itself.
      H5Lcreate_soft(target.c_str(), file_, path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    }
  }

  fuzz::Input& in_;
  hid_t file_;
  std::vector<std::string> groups_;
  int links_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static fuzz::Sandbox const sandbox("hdf5");
  static std::string const path = (sandbox.path() / "export.h5").string();
  h5::quietErrors();
  fuzz::Input in(data, size);
  {
    // Truncation drops the file of the previous input, since the path is the same for the whole
    // process.
    hid_t const file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) return 0;
    // Declared before the builder and closed at the end of this block, so the file is complete on
    // disk before the loader opens it by path.
    h5::Handle const fileHandle(file, H5Fclose);
    try {
      Builder builder(in, file);
      builder.rootAttributes();
      // Stopping on empty input matters because a zero byte is a valid step (group), which would
      // otherwise repeat up to the limit.
      for (int i = 0; i < 64 && !in.empty(); ++i) builder.step();
    } catch (Exception const&) {
      // A step the library refused leaves the file as built so far.
    }
  }
  CoreNodeTree tree;
  try {
    // The requested device type stays fixed while the file's own may differ or be absent. Only
    // Exception counts as a proper refusal; anything else thrown ends the run.
    loadHDF5file(tree, path, 1000, "sweep", "dev9", DeviceType("VTRLI", ""));
  } catch (Exception const&) {
  }
  return 0;
}
