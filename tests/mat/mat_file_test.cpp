#include <matio.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_file.h"

namespace tolva {
namespace {

namespace fs = boost::filesystem;

class MatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tolva-mat-%%%%-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::permissions(dir_, fs::owner_all | fs::add_perms, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string readFile(fs::path const& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

struct MatCloser {
  void operator()(mat_t* m) const { Mat_Close(m); }
};
struct VarFree {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using MatPtr = std::unique_ptr<mat_t, MatCloser>;
using VarPtr = std::unique_ptr<matvar_t, VarFree>;

std::shared_ptr<MATBase> sampleTree() {
  auto dev = std::make_shared<MATStruct>("", 1, 1,
                                         std::vector<std::string>{"bits", "flag", "x", "c", "s", "a", "cells", "none"});
  dev->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", 7u));
  dev->addElement(0, 0, 1, std::make_shared<MATLogicArray<bool>>("", true));
  std::vector<double> x{1, 2, 3, 4, 5, 6};
  dev->addElement(0, 0, 2, std::make_shared<MATArray<double>>("", 3, 2, mxDOUBLE_CLASS, x));
  std::vector<float> re{1.5f, 0.0f};
  std::vector<float> im{-2.0f, 0.25f};
  dev->addElement(0, 0, 3, std::make_shared<MATArray<float>>("", 1, 2, mxSINGLE_CLASS, re, im));
  dev->addElement(0, 0, 4, std::make_shared<MATString>("", "hello"));
  auto a = std::make_shared<MATStruct>("", 1, 3, std::vector<std::string>{"x"});
  std::vector<std::int16_t> v{-3, 4};
  a->addElement(0, 0, 0, std::make_shared<MATArray<std::int16_t>>("", 1, 2, mxINT16_CLASS, v));
  std::vector<double> zeros(4, 0.0);
  a->addElement(0, 2, 0, std::make_shared<MATArray<double>>("", 2, 2, mxDOUBLE_CLASS, zeros));
  dev->addElement(0, 0, 5, a);
  auto cells = std::make_shared<MATCell>("", 1, 2);
  std::vector<std::uint64_t> big{1ull << 40};
  cells->setCell(1, std::make_shared<MATArray<std::uint64_t>>("", 1, 1, mxUINT64_CLASS, big));
  dev->addElement(0, 0, 6, cells);
  auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"dev1", "sig.in"});
  root->addElement(0, 0, 0, dev);
  root->addElement(0, 0, 1, std::make_shared<MATString>("", "text"));
  return root;
}

TEST_F(MatFileTest, HeaderLayout) {
  auto root = sampleTree();
  fs::path const file = dir_ / "f.mat";
  std::uint64_t const size = writeMATFile(file, *root);
  std::string const s = readFile(file);
  ASSERT_EQ(s.size(), size);
  EXPECT_EQ(s.substr(0, 38), "MATLAB 5.0 MAT-file, Created by duVURU");
  EXPECT_EQ(s.substr(38, 124 - 38), std::string(124 - 38, ' '));
  EXPECT_EQ(s.substr(124, 4), std::string("\x00\x01IM", 4));
  EXPECT_EQ(fs::status(file).permissions() & 0777, 0644);
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
}

TEST_F(MatFileTest, LibmatioReadsTheTreeBack) {
  auto root = sampleTree();
  fs::path const file = dir_ / "f.mat";
  writeMATFile(file, *root);

  MatPtr mat(Mat_Open(file.string().c_str(), MAT_ACC_RDONLY));
  ASSERT_TRUE(mat);
  EXPECT_EQ(Mat_GetVersion(mat.get()), MAT_FT_MAT5);

  VarPtr sig(Mat_VarRead(mat.get(), "sig_in"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->class_type, MAT_C_CHAR);
  ASSERT_EQ(sig->rank, 2);
  EXPECT_EQ(sig->dims[0], 1u);
  EXPECT_EQ(sig->dims[1], 4u);

  VarPtr dev(Mat_VarRead(mat.get(), "dev1"));
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->class_type, MAT_C_STRUCT);
  EXPECT_EQ(Mat_VarGetNumberOfFields(dev.get()), 8u);
  char* const* names = Mat_VarGetStructFieldnames(dev.get());
  EXPECT_STREQ(names[0], "bits");
  EXPECT_STREQ(names[7], "none");

  matvar_t* bits = Mat_VarGetStructFieldByName(dev.get(), "bits", 0);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->class_type, MAT_C_UINT32);
  EXPECT_EQ(*static_cast<std::uint32_t*>(bits->data), 7u);

  matvar_t* flag = Mat_VarGetStructFieldByName(dev.get(), "flag", 0);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->class_type, MAT_C_UINT8);
  EXPECT_TRUE(flag->isLogical);
  EXPECT_EQ(*static_cast<std::uint8_t*>(flag->data), 1u);

  matvar_t* x = Mat_VarGetStructFieldByName(dev.get(), "x", 0);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(x->dims[0], 3u);
  EXPECT_EQ(x->dims[1], 2u);
  EXPECT_EQ(static_cast<double*>(x->data)[5], 6.0);

  matvar_t* c = Mat_VarGetStructFieldByName(dev.get(), "c", 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->class_type, MAT_C_SINGLE);
  EXPECT_TRUE(c->isComplex);
  auto* split = static_cast<mat_complex_split_t*>(c->data);
  EXPECT_EQ(static_cast<float*>(split->Re)[0], 1.5f);
  EXPECT_EQ(static_cast<float*>(split->Im)[1], 0.25f);

  matvar_t* s = Mat_VarGetStructFieldByName(dev.get(), "s", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->class_type, MAT_C_CHAR);
  EXPECT_EQ(s->dims[1], 5u);

  matvar_t* a0 = Mat_VarGetStructFieldByName(dev.get(), "a", 0);
  ASSERT_TRUE(a0);
  EXPECT_EQ(a0->class_type, MAT_C_STRUCT);
  EXPECT_EQ(a0->dims[1], 3u);
  matvar_t* ax0 = Mat_VarGetStructFieldByName(a0, "x", 0);
  ASSERT_TRUE(ax0);
  EXPECT_EQ(ax0->class_type, MAT_C_INT16);
  EXPECT_EQ(static_cast<std::int16_t*>(ax0->data)[0], -3);
  matvar_t* ax1 = Mat_VarGetStructFieldByName(a0, "x", 1);
  ASSERT_TRUE(ax1);
  EXPECT_EQ(ax1->dims[0] * ax1->dims[1], 0u);
  matvar_t* ax2 = Mat_VarGetStructFieldByName(a0, "x", 2);
  ASSERT_TRUE(ax2);
  EXPECT_EQ(ax2->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(ax2->dims[0], 2u);
  EXPECT_EQ(static_cast<double*>(ax2->data)[3], 0.0);

  matvar_t* cells = Mat_VarGetStructFieldByName(dev.get(), "cells", 0);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->class_type, MAT_C_CELL);
  matvar_t* cell1 = Mat_VarGetCell(cells, 1);
  ASSERT_TRUE(cell1);
  EXPECT_EQ(cell1->class_type, MAT_C_UINT64);
  EXPECT_EQ(*static_cast<std::uint64_t*>(cell1->data), 1ull << 40);

  matvar_t* none = Mat_VarGetStructFieldByName(dev.get(), "none", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dims[0] * none->dims[1], 0u);

  // Exactly the two top-level variables.
  ASSERT_EQ(Mat_Rewind(mat.get()), 0);
  std::vector<std::string> variables;
  while (VarPtr info{Mat_VarReadNextInfo(mat.get())}) variables.emplace_back(info->name);
  EXPECT_EQ(variables, (std::vector<std::string>{"dev1", "sig_in"}));
}

TEST_F(MatFileTest, MatdumpListsTheFields) {
  auto root = sampleTree();
  fs::path const file = dir_ / "f.mat";
  writeMATFile(file, *root);
  fs::path const listing = dir_ / "listing.txt";
  std::string const command = "matdump -d " + file.string() + " > " + listing.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string const text = readFile(listing);
  for (char const* expected : {"Name: dev1", "Fields[8]", "Name: sig_in", "hello", "1.5 + -2i 0 + 0.25i",
                               "1099511627776", "-3 4", "1 4 \n2 5 \n3 6"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

TEST_F(MatFileTest, FailedPreparationLeavesTheOldFile) {
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  std::vector<std::uint8_t> block(1u << 20);
  auto big = std::make_shared<MATArray<std::uint8_t>>("", 1, block.size(), mxUINT8_CLASS, block);
  MATStruct root("", 1, 1, std::vector<std::string>{"c"});
  auto cell = std::make_shared<MATCell>("", 1, 4096);
  for (std::size_t i = 0; i < 4096; ++i) cell->setCell(i, big);
  root.addElement(0, 0, 0, cell);
  EXPECT_THROW(writeMATFile(file, root), Exception);
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
}

TEST_F(MatFileTest, UnwritableDirectoryFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  fs::permissions(dir_, fs::owner_read | fs::owner_exe);
  auto root = sampleTree();
  EXPECT_THROW(writeMATFile(file, *root), Exception);
  fs::permissions(dir_, fs::owner_all);
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
}

TEST_F(MatFileTest, TargetThatIsADirectoryFailsCleanly) {
  fs::create_directories(dir_ / "taken" / "inside");
  auto root = sampleTree();
  EXPECT_THROW(writeMATFile(dir_ / "taken", *root), std::exception);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  std::vector<std::string> names = entries();
  EXPECT_EQ(names, std::vector<std::string>{"taken"});
}

// Writes that fail part way (here: beyond the process's file size limit) reach
// the caller with the system's reason; the old file stays and no partial one.
TEST_F(MatFileTest, FailedWritesLeaveTheOldFile) {
  struct Limit {
    rlimit saved{};
    void (*handler)(int) = SIG_DFL;
    Limit() {
      getrlimit(RLIMIT_FSIZE, &saved);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit low = saved;
      low.rlim_cur = 1u << 20;
      setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  auto held = [] {
    std::vector<double> values(300000, 1.5);
    auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"x"});
    root->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, values.size(), mxDOUBLE_CLASS, values));
    return root;
  };
  auto drawn = [] {
    auto fill = [](std::size_t first, std::size_t count, double* out) {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(first + i);
    };
    auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"x"});
    root->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, 300000, mxDOUBLE_CLASS, fill));
    return root;
  };
  for (auto const& root : {held(), drawn()}) {
    Limit const limit;
    try {
      writeMATFile(file, *root);
      ADD_FAILURE() << "a 2.4 MB file written under a limit of 1 MiB";
    } catch (QXAPIException const& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed to write file '" + file.string() + "': " +
                                                 std::strerror(EFBIG) + "."));
    }
  }
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
  // Within the limit again, the same writer works.
  EXPECT_GT(writeMATFile(file, *drawn()), 2400000u);
}

// A struct that stands in many places of a file (the chunk header many records
// share) is written as the same struct would be in each place, also after it
// changed between two files.
TEST_F(MatFileTest, RepeatedStructsWriteWhatTheStructWould) {
  auto header = [](std::uint32_t value) {
    auto h = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"a", "name"});
    h->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", value));
    h->addElement(0, 0, 1, std::make_shared<MATString>("", "shared"));
    return h;
  };
  // The header at the second level, twice deeper down, and in a cell.
  auto tree = [](MATBase::Ptr_t const& h) {
    auto record = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"header"});
    record->addElement(0, 0, 0, h);
    auto deep = std::make_shared<MATStruct>("", 1, 2, std::vector<std::string>{"header", "more"});
    deep->addElement(0, 0, 0, h);
    deep->addElement(0, 1, 0, h);
    auto cells = std::make_shared<MATCell>("", 1, 2);
    cells->setCell(1, h);
    deep->addElement(0, 1, 1, cells);
    auto middle = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"deep"});
    middle->addElement(0, 0, 0, deep);
    auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"record", "middle"});
    root->addElement(0, 0, 0, record);
    root->addElement(0, 0, 1, middle);
    return root;
  };
  auto plain = header(7);
  auto repeated = std::make_shared<MATRepeatedStruct>(*header(7));
  auto const plainTree = tree(plain);
  auto const repeatedTree = tree(repeated);
  fs::path const file = dir_ / "f.mat";
  writeMATFile(file, *plainTree);
  std::string const expected = readFile(file);
  writeMATFile(file, *repeatedTree);
  EXPECT_EQ(readFile(file), expected);

  // Changed between two files: the second holds the new value.
  plain->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", 123456u));
  repeated->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", 123456u));
  writeMATFile(file, *plainTree);
  std::string const changed = readFile(file);
  EXPECT_NE(changed, expected);
  writeMATFile(file, *repeatedTree);
  EXPECT_EQ(readFile(file), changed);
  MatPtr mat(Mat_Open(file.string().c_str(), MAT_ACC_RDONLY));
  ASSERT_TRUE(mat);
  VarPtr record(Mat_VarRead(mat.get(), "record"));
  ASSERT_TRUE(record);
  matvar_t* h = Mat_VarGetStructFieldByName(record.get(), "header", 0);
  ASSERT_TRUE(h);
  matvar_t* a = Mat_VarGetStructFieldByName(h, "a", 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*static_cast<std::uint32_t*>(a->data), 123456u);
}

}  // namespace
}  // namespace tolva
