#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/utils/mem_file.h"
#include "tolva/qx_types.h"

namespace tolva {
namespace {

namespace fs = boost::filesystem;

class MemFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tolva-mem-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads `text` as an image into a buffer of `size` bytes prefilled with 0x55.
  int read(std::string const& text, std::size_t size = 32) {
    auto const file = (dir_ / "image.mem").string();
    std::ofstream(file, std::ios::binary) << text;
    buffer.assign(size, 0x55);
    used = -1;
    return readMEMFile(file.c_str(), buffer.data(), static_cast<unsigned int>(size), &used);
  }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(buffer[i]); }

  fs::path dir_;
  std::vector<char> buffer;
  int used = 0;
};

TEST_F(MemFile, DataTokensAndAddresses) {
  EXPECT_EQ(read(""), QX_SUCCESS);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 32);

  EXPECT_EQ(read("0A 0b0C\n"), QX_SUCCESS);
  EXPECT_EQ(at(0), 0x0A);
  EXPECT_EQ(at(1), 0x0B);
  EXPECT_EQ(at(2), 0x0C);
  EXPECT_EQ(used, 3);

  EXPECT_EQ(read("ABC\n"), QX_SUCCESS);
  EXPECT_EQ(at(0), 0x0A);
  EXPECT_EQ(at(1), 0xBC);

  EXPECT_EQ(read("@10\nFF\n"), QX_SUCCESS);
  EXPECT_EQ(at(16), 0xFF);
  EXPECT_EQ(used, 17);
  EXPECT_EQ(read("@10\nFF\n@0 01\n"), QX_SUCCESS);
  EXPECT_EQ(at(0), 0x01);
  EXPECT_EQ(used, 17);
  EXPECT_EQ(read("@100000001 02\n"), QX_SUCCESS);  // cut to 32 bits
  EXPECT_EQ(at(1), 0x02);
}

TEST_F(MemFile, Comments) {
  EXPECT_EQ(read("12// note\n34/* block */56 /*/ 77"), QX_SUCCESS);
  EXPECT_EQ(at(0), 0x12);
  EXPECT_EQ(at(1), 0x34);
  EXPECT_EQ(at(2), 0x56);
  EXPECT_EQ(at(3), 0x77);
}

TEST_F(MemFile, LastTokenWithoutSeparatorIsStored) {
  EXPECT_EQ(read("01 02"), QX_SUCCESS);
  EXPECT_EQ(at(1), 0x02);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(read("0102030405060708", 8), QX_SUCCESS);
  EXPECT_EQ(read("010203040506070809", 8), QX_ERROR_LENGTH);
}

TEST_F(MemFile, Failures) {
  EXPECT_EQ(read("0001020304050607 08\n", 8), QX_ERROR_LENGTH);
  EXPECT_EQ(at(7), 0x07);
  EXPECT_EQ(used, 8);

  EXPECT_EQ(read("01 # 02\n"), QX_ERROR_COMMAND);
  EXPECT_EQ(at(0), 0x01);
  EXPECT_EQ(at(1), 0x00);
  EXPECT_EQ(read("01 /x\n"), QX_ERROR_COMMAND);
  EXPECT_EQ(read("0g\n"), QX_ERROR_COMMAND);
  EXPECT_EQ(read("@1g\n"), QX_ERROR_COMMAND);
  EXPECT_EQ(read(std::string(4096, '0') + "\n", 4096), QX_ERROR_LENGTH);
  EXPECT_EQ(read(std::string(4095, '0') + "\n", 4096), QX_SUCCESS);
  EXPECT_EQ(read("@" + std::string(5000, '0') + "\n"), QX_ERROR_LENGTH);

  std::vector<char> zeroed(4, 0x55);
  int count = -1;
  EXPECT_EQ(readMEMFile((dir_ / "missing").c_str(), zeroed.data(), 4, &count), QX_ERROR_FILE);
  EXPECT_EQ(zeroed, std::vector<char>(4, 0));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(readMEMFile(nullptr, zeroed.data(), 4, nullptr), QX_ERROR_FILE);
  EXPECT_EQ(readMEMFile(dir_.c_str(), zeroed.data(), 4, nullptr), QX_ERROR_FILE);  // a folder cannot be read
}

}  // namespace
}  // namespace tolva
