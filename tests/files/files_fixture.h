#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace tolva::testing {

// A fresh temporary folder per test, also used as HOME so that per-user
// folders (the save templates) land inside it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tolva-files-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(dir_);
    if (char const* home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    setenv("HOME", dir_.string().c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    boost::system::error_code ec;
    boost::filesystem::permissions(dir_, boost::filesystem::owner_all | boost::filesystem::add_perms, ec);
    boost::filesystem::remove_all(dir_, ec);
  }

  std::string dir() const { return dir_.string(); }
  std::string path(std::string const& relative) const { return (dir_ / relative).string(); }

  static std::string readFile(std::string const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void writeFile(std::string const& file, std::string const& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  static bool exists(std::string const& file) { return boost::filesystem::exists(file); }

  // Runs /usr/bin/python3 on `script` with the folder as its working directory
  // and returns what it printed; a failing script fails the test.
  std::string python(std::string const& script) const {
    std::string const scriptFile = path("check.py");
    writeFile(scriptFile, script);
    std::string const command = "cd '" + dir() + "' && /usr/bin/python3 check.py 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot start python";
      return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
    }
    int const status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    return output;
  }

 private:
  boost::filesystem::path dir_;
  std::string oldHome_;
};

}  // namespace tolva::testing
