#pragma once

#include <matio.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "files/mat/mat_interface.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"

namespace tolva::testing {

namespace fs = boost::filesystem;

struct MatCloser {
  void operator()(mat_t* m) const { Mat_Close(m); }
};
struct VarFree {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using MatPtr = std::unique_ptr<mat_t, MatCloser>;
using VarPtr = std::unique_ptr<matvar_t, VarFree>;

// A fresh folder per test, removed afterwards.
class MatFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tolva-mat-%%%%-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string readFile(fs::path const& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Saves `tree` as the only file of a fresh writer and returns its path.
  fs::path saveOnce(CoreNodeTree const& tree) {
    MATInterfaceWrapper writer(dir_.string(), "t", 0, 0);
    writer.save(tree);
    return dir_ / "t_000" / "t_00000.mat";
  }

  // Every file below the folder, as paths relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (fs::recursive_directory_iterator it(dir_), end; it != end; ++it) {
      if (fs::is_regular_file(it->status())) out.push_back(fs::relative(it->path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Equal to the bit, so that NaNs and the signs of zeros count.
template <class T>
bool sameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// FNV-1a, 64 bits: the fingerprint of a file's bytes.
inline std::uint64_t fingerprint(std::string const& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// The variable `name` of a MAT file, read whole.
inline VarPtr readVariable(fs::path const& file, std::string const& name) {
  MatPtr mat(Mat_Open(file.string().c_str(), MAT_ACC_RDONLY));
  if (!mat) return nullptr;
  return VarPtr(Mat_VarRead(mat.get(), name.c_str()));
}

// The names of a file's top-level variables, in file order.
inline std::vector<std::string> variableNames(fs::path const& file) {
  std::vector<std::string> names;
  MatPtr mat(Mat_Open(file.string().c_str(), MAT_ACC_RDONLY));
  if (!mat) return names;
  while (VarPtr info{Mat_VarReadNextInfo(mat.get())}) names.emplace_back(info->name ? info->name : "");
  return names;
}

// Follows "a.b(2).c" style paths through struct fields as MATLAB reads them
// (1-based element indices); null when a step is missing.
inline matvar_t* field(matvar_t* var, std::string const& path) {
  std::istringstream steps(path);
  std::string step;
  std::size_t element = 0;
  while (var != nullptr && std::getline(steps, step, '.')) {
    std::size_t next = 0;
    auto const open = step.find('(');
    if (open != std::string::npos) {
      next = std::stoul(step.substr(open + 1)) - 1;
      step = step.substr(0, open);
    }
    if (var->class_type != MAT_C_STRUCT) return nullptr;
    var = Mat_VarGetStructFieldByName(var, step.c_str(), element);
    element = next;
  }
  EXPECT_EQ(element, 0u) << "an index on the last step of " << path;
  EXPECT_TRUE(var) << path;
  return var;
}

inline std::vector<std::size_t> dims(matvar_t const* var) {
  if (var == nullptr) return {};
  return std::vector<std::size_t>(var->dims, var->dims + var->rank);
}

template <class T>
T valueAt(matvar_t const* var, std::size_t index = 0) {
  if (var == nullptr || var->data == nullptr || var->nbytes < (index + 1) * sizeof(T)) {
    ADD_FAILURE() << "no value " << index;
    return T{};
  }
  return static_cast<T const*>(var->data)[index];
}

template <class T>
std::vector<T> values(matvar_t const* var) {
  if (var == nullptr) {
    ADD_FAILURE() << "no variable";
    return {};
  }
  if (var->data == nullptr) return {};
  auto const* data = static_cast<T const*>(var->data);
  return std::vector<T>(data, data + var->nbytes / sizeof(T));
}

// A node of T with one chunk per entry of `chunks`.
template <class T>
std::shared_ptr<QxData<T>> makeNode(std::vector<std::vector<T>> const& chunks, bool chunked = false,
                                    bool timestamped = true) {
  auto node = std::make_shared<QxData<T>>(timestamped);
  node->setChunked(chunked);
  for (auto const& samples : chunks) {
    QxDataChunk<T> chunk;
    chunk.data = samples;
    node->pushBackChunk(chunk);
  }
  return node;
}

}  // namespace tolva::testing
