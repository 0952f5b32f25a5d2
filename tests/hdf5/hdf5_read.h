#pragma once

#include <string>
#include <vector>

#include "files/hdf5/h5/h5.h"

// Small readers for the checks of the unit suite.
namespace tolva::testing {

// Short names of stored element types: f32 f64 u8 i16 u16 i32 u32 u64 i64 str c64 c128, or "other".
inline std::string typeName(hid_t file, std::string const& path) {
  h5::Handle const dataset = h5::openDataset(file, path);
  h5::Handle const type = h5::checked(H5Dget_type(dataset.id()), H5Tclose, "type", path);
  std::size_t const size = H5Tget_size(type.id());
  switch (H5Tget_class(type.id())) {
    case H5T_FLOAT: return size == 4 ? "f32" : "f64";
    case H5T_INTEGER: {
      bool const isSigned = H5Tget_sign(type.id()) == H5T_SGN_2;
      return (isSigned ? "i" : "u") + std::to_string(size * 8);
    }
    case H5T_STRING: return H5Tis_variable_str(type.id()) > 0 ? "str" : "other";
    case H5T_COMPOUND: return size == 8 ? "c64" : size == 16 ? "c128" : "compound" + std::to_string(size);
    default: return "other";
  }
}

inline std::vector<hsize_t> shapeOf(hid_t file, std::string const& path) {
  h5::Handle const dataset = h5::openDataset(file, path);
  return h5::extent(dataset.id(), path);
}

// Members of a group with their types ("group" for groups), in name order.
inline std::vector<std::string> listing(hid_t file, std::string const& path) {
  h5::Handle const group = h5::openGroup(file, path);
  std::vector<std::string> out;
  for (auto const& name : h5::memberNames(group.id(), path)) {
    std::string const child = path + "/" + name;
    out.push_back(name + ":" +
                  (h5::objectType(file, child) == H5O_TYPE_GROUP ? std::string("group") : typeName(file, child)));
  }
  return out;
}

}  // namespace tolva::testing
