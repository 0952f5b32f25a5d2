/*
 * Saves element trees with writeMATFile() into a fresh folder and checks the outcome through raw
 * bytes, libmatio and the matdump tool. The failure tests put a file with known contents at the
 * target, make the save fail while sizing, creating or writing, and then expect the old contents
 * and no other entry in the folder. Trees come from sampleTree(), which holds small values of many
 * classes, or drawnColumn(), whose values are produced during the write. The last tests cover
 * simultaneous saves, disk blocks reserved ahead, and one struct used in many places.
 */
#include <fcntl.h>
#include <matio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_file.h"
#include "files/mat/mat_sink.h"
#include "support/file_size_limit.h"

namespace tolva {
namespace {

namespace fs = boost::filesystem;
using testing::FileSizeLimit;

class MatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("tolva-mat-%%%%-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    // A test that takes write permission from the folder may end before giving it back, and
    // removal would then fail. The error_code overloads keep cleanup from throwing.
    fs::permissions(dir_, fs::owner_all | fs::add_perms, ec);
    fs::remove_all(dir_, ec);
  }
  // A file that can't be opened reads as an empty string, so a comparison with expected contents
  // fails instead of throwing.
  static std::string readFile(fs::path const& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Directory order is unspecified; the tests compare against a single expected name, which also
  // exposes a temporary file left behind by a save.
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
// Frees a variable together with its fields and cells. Pointers got from
// Mat_VarGetStructFieldByName or Mat_VarGetCell belong to that variable, so they stay raw and must
// not outlive it.
struct VarFree {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using MatPtr = std::unique_ptr<mat_t, MatCloser>;
using VarPtr = std::unique_ptr<matvar_t, VarFree>;

// A struct of one long column of doubles, each `offset` plus its index, drawn
// when the file is written; the fill throws for values from `throwFrom` on.
std::shared_ptr<MATBase> drawnColumn(std::size_t count, double offset = 0,
                                     std::size_t throwFrom = std::numeric_limits<std::size_t>::max()) {
  // Values depend on the absolute index first + i, so the column comes out the same however the
  // writer splits it into blocks. The limit is tested against the end of a block before a value is
  // stored: with throwFrom 750000, a request for 700000 to 799999 throws at once.
  auto fill = [offset, throwFrom](std::size_t first, std::size_t n, double* out) {
    if (first + n > throwFrom) throw std::runtime_error("source gone");
    for (std::size_t i = 0; i < n; ++i) out[i] = offset + static_cast<double>(first + i);
  };
  auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"x"});
  root->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, count, mxDOUBLE_CLASS, fill));
  return root;
}

std::shared_ptr<MATBase> sampleTree() {
  auto dev = std::make_shared<MATStruct>("", 1, 1,
                                         std::vector<std::string>{"bits", "flag", "x", "c", "s", "a", "cells", "none"});
  dev->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", 7u));
  dev->addElement(0, 0, 1, std::make_shared<MATLogicArray<bool>>("", true));
  // Values are in column-major order, so 3 x 2 reads as the rows 1 4, 2 5 and 3 6.
  std::vector<double> x{1, 2, 3, 4, 5, 6};
  dev->addElement(0, 0, 2, std::make_shared<MATArray<double>>("", 3, 2, mxDOUBLE_CLASS, x));
  std::vector<float> re{1.5f, 0.0f};
  std::vector<float> im{-2.0f, 0.25f};
  dev->addElement(0, 0, 3, std::make_shared<MATArray<float>>("", 1, 2, mxSINGLE_CLASS, re, im));
  dev->addElement(0, 0, 4, std::make_shared<MATString>("", "hello"));
  // The struct in the middle gets no value, nor do cell 0 and the field "none" below; the readers
  // must find empty arrays there.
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
  // The dot can't stand in a variable name, so the second variable is read back as "sig_in".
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
  // Spaces fill the text up to byte 124, including the last eight bytes, where the format keeps an
  // offset to subsystem data; blanks there mean there is none. Then come version 0x0100 with its
  // low byte first and the mark "IM", by which a reader recognises little-endian data. The count 4
  // is needed because the literal begins with a NUL.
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
  // A logical array has no class of its own: it is uint8 with the logical flag set.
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
  // The last argument picks the struct within the 1 x 3 array; index 1 is the one without a value.
  matvar_t* ax1 = Mat_VarGetStructFieldByName(a0, "x", 1);
  ASSERT_TRUE(ax1);
  EXPECT_EQ(ax1->dims[0] * ax1->dims[1], 0u);
  matvar_t* ax2 = Mat_VarGetStructFieldByName(a0, "x", 2);
  ASSERT_TRUE(ax2);
  // The four zeros are stored as single bytes, but the class in the flags is still double and
  // libmatio converts them back.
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
  // The listing starts at the beginning because of the rewind, and ends when the reader returns
  // null, so an extra variable would show up.
  std::vector<std::string> variables;
  while (VarPtr info{Mat_VarReadNextInfo(mat.get())}) variables.emplace_back(info->name);
  EXPECT_EQ(variables, (std::vector<std::string>{"dev1", "sig_in"}));
}

TEST_F(MatFileTest, MatdumpListsTheFields) {
  auto root = sampleTree();
  fs::path const file = dir_ / "f.mat";
  writeMATFile(file, *root);
  fs::path const listing = dir_ / "listing.txt";
  // Error output goes into the same listing, so the final search for "Error" covers messages that
  // leave the exit status at 0.
  std::string const command = "matdump -d " + file.string() + " > " + listing.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string const text = readFile(listing);
  // 1099511627776 is the 1 << 40 stored in the cell, and the last entry shows the 3 x 2 matrix
  // printed by rows.
  for (char const* expected : {"Name: dev1", "Fields[8]", "Name: sig_in", "hello", "1.5 + -2i 0 + 0.25i",
                               "1099511627776", "-3 4", "1 4 \n2 5 \n3 6"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

TEST_F(MatFileTest, FailedPreparationLeavesTheOldFile) {
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  // 4096 references to one block of 1 MiB exceed a 32-bit byte count without using that memory, so
  // the save is refused while the tree is being sized.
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

// Root passes any permission: run as root, the folder goes to another user, and the save runs on a thread
// whose file system user is that one (such a thread loses the capabilities that pass permissions).
TEST_F(MatFileTest, UnwritableDirectoryFailsCleanly) {
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  bool const asRoot = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (asRoot) ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  // The folder can still be listed and entered, but no file can be created in it. This follows the
  // change of owner, so the owner bits apply to the user who saves.
  fs::permissions(dir_, fs::owner_read | fs::owner_exe);
  auto root = sampleTree();
  long writer = -1;
  std::string failure = "<no exception>";
  // The raw system call changes the file system user of the calling thread alone. The main thread
  // keeps its rights and can restore the folder afterwards, and the change ends with this thread.
  std::thread([&] {
    if (asRoot) ::syscall(SYS_setfsuid, kNobody);
    // Asked for an invalid one, setfsuid changes nothing and tells the thread's file system user.
    writer = ::syscall(SYS_setfsuid, -1);
    // An exception leaving a thread's function would end the process, so its text is carried out
    // in a string instead.
    try {
      writeMATFile(file, *root);
    } catch (Exception const& e) {
      failure = e.what();
    }
  }).join();
  // Confirms that the save ran as the intended user; otherwise a switch that did not take effect
  // could be mistaken for a fault of the writer.
  EXPECT_EQ(writer, static_cast<long>(asRoot ? kNobody : ::geteuid()));
  EXPECT_THAT(failure, ::testing::HasSubstr(std::strerror(EACCES)));
  fs::permissions(dir_, fs::owner_all);
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
}

TEST_F(MatFileTest, TargetThatIsADirectoryFailsCleanly) {
  // The inner folder lets the test see that the target's contents survive as well as the target
  // itself.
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
  fs::path const file = dir_ / "f.mat";
  { std::ofstream(file.string()) << "old bytes"; }
  // One root holds its values in memory and the other draws them during the write, so both ways of
  // supplying data meet the limit. Each has 300000 * 8 = 2400000 bytes of data against 1048576
  // allowed.
  auto held = [] {
    std::vector<double> values(300000, 1.5);
    auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"x"});
    root->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, values.size(), mxDOUBLE_CLASS, values));
    return root;
  };
  for (auto const& root : std::vector<std::shared_ptr<MATBase>>{held(), drawnColumn(300000)}) {
    FileSizeLimit const limit(1u << 20);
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
  EXPECT_GT(writeMATFile(file, *drawnColumn(300000)), 2400000u);
}

// A long column goes to the file in several rounds, written while the next
// is staged. A write that fails in a later round or in the last one, and a
// fill that throws part way, end the save as a failure early on does: the old
// file stays, no partial one, no thread of the save left running.
TEST_F(MatFileTest, AColumnThatFailsPartWayLeavesTheOldFile) {
  // A full round holds 4194304 / 8 = 524288 values, so the column needs at least three. A limit of
  // 6 MiB lies beyond a first full round, and whole - 1 cuts off just the last byte of the file.
  // The throwing fill stops at value 750000, also past a first full round.
  constexpr std::size_t kValues = 1500000;  // 12 MB, rounds of at most 4 MiB
  // The kernel lists one entry per living thread of the process here.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  fs::path const file = dir_ / "f.mat";
  // A complete save gives the exact file size from which the second limit is derived; its file is
  // removed so that the folder check at the end sees one name.
  std::uint64_t const whole = writeMATFile(dir_ / "whole.mat", *drawnColumn(kValues));
  fs::remove(dir_ / "whole.mat");
  { std::ofstream(file.string()) << "old bytes"; }
  auto const before = threads();
  for (std::uint64_t const bytes : {std::uint64_t{6} << 20, whole - 1}) {
    FileSizeLimit const limit(bytes);
    try {
      writeMATFile(file, *drawnColumn(kValues));
      ADD_FAILURE() << "a file of " << whole << " bytes written under a limit of " << bytes;
    } catch (QXAPIException const& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed to write file '" + file.string() + "': " +
                                                 std::strerror(EFBIG) + "."));
    }
  }
  // An exception from the fill reaches the caller with its own type and text, unlike a failed
  // write, which is reported with the file's name.
  try {
    writeMATFile(file, *drawnColumn(kValues, 0, kValues / 2));
    ADD_FAILURE() << "a fill that throws";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "source gone");
  }
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.mat"});
}

// Saves on two threads at once write what each writes alone.
TEST_F(MatFileTest, SavesOnTwoThreadsAtOnceWriteWhatEachWritesAlone) {
  static constexpr std::size_t kValues = 1500001;  // rounds of at most 4 MiB, the last one short
  // With `started`, the first fill of a save waits (a while at most) until
  // the other save has started drawing too, so that the two draw at once.
  auto column = [](double offset, std::atomic<int>* started) {
    auto fill = [offset, started](std::size_t first, std::size_t n, double* out) {
      if (first == 0 && started != nullptr) {
        // Saves are paired in the order they start: counts 1 and 2 give pair 1, counts 3 and 4
        // give pair 2. The first of a pair waits for the count to reach 2 * pair, and the second
        // goes straight on. The deadline keeps a failed partner from hanging the test.
        int const pair = (++*started + 1) / 2;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started->load() < 2 * pair && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      for (std::size_t i = 0; i < n; ++i) out[i] = offset + static_cast<double>(first + i);
    };
    auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"x"});
    root->addElement(0, 0, 0, std::make_shared<MATArray<double>>("", 1, kValues, mxDOUBLE_CLASS, fill));
    return root;
  };
  auto bytesOf = [](fs::path const& file) {
    std::string bytes(fs::file_size(file), '\0');
    std::ifstream(file.string(), std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  auto name = [&](int t, int pass) { return dir_ / ("t" + std::to_string(t) + "-" + std::to_string(pass) + ".mat"); };
  std::string alone[2];
  for (int t = 0; t < 2; ++t) {
    // The offsets are 0.5 and -2.5, so the two files differ and a block that strayed into the
    // other save would show. Pass 0 is the reference written alone.
    writeMATFile(name(t, 0), *column(0.5 - 3 * t, nullptr));
    alone[t] = bytesOf(name(t, 0));
  }
  ASSERT_NE(alone[0], alone[1]);
  std::atomic<int> started{0};
  std::atomic<int> failures{0};
  // Exceptions are counted rather than let out of the thread, and gtest checks wait until both
  // threads are joined.
  auto work = [&](int t) {
    try {
      for (int pass = 1; pass <= 3; ++pass) writeMATFile(name(t, pass), *column(0.5 - 3 * t, &started));
    } catch (...) {
      ++failures;
    }
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 2; ++t) {
    for (int pass = 1; pass <= 3; ++pass) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 12 MB.
      EXPECT_TRUE(bytesOf(name(t, pass)) == alone[t]) << "thread " << t << " pass " << pass;
    }
  }
}

// Blocks allocated ahead leave the file's size alone, and those past what was
// written are handed back when the file is closed.
TEST_F(MatFileTest, BlocksAllocatedPastWhatIsWrittenAreHandedBack) {
  fs::path const file = dir_ / "reserved.bin";
  int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  MATFileSink sink(fd);
  // Reserves far more than the 7 bytes written later. The size reported by fstat must stay 0,
  // because a file that grew here would end in zeros after a short write.
  sink.reserve(std::uint64_t{8} << 20);
  struct stat reserved {};
  ASSERT_EQ(::fstat(fd, &reserved), 0);
  EXPECT_EQ(reserved.st_size, 0);
  std::ostream out(&sink);
  out << "payload";
  // Pushes what the stream still holds into the sink before the sink is closed.
  out.flush();
  ASSERT_TRUE(sink.close());
  struct stat closed {};
  ASSERT_EQ(::stat(file.c_str(), &closed), 0);
  EXPECT_EQ(closed.st_size, 7);
  // st_blocks counts units of 512 bytes. The file may keep a few whole blocks for its 7 bytes, but
  // must stay under 1 MiB of the 8 reserved.
  EXPECT_LT(closed.st_blocks * 512, 1 << 20);
  EXPECT_EQ(readFile(file), "payload");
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
    // The same pointer goes into every place, so the structs and the cell refer to one object, not
    // to copies. Its field is called "header" in each struct because adding an element renames it,
    // and a shared element has one name.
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
  // Made from a header of its own, so that replacing a value in one tree leaves the other alone.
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
  // Both trees get the same change after a first save. A repeated struct that kept its bytes from
  // the earlier file would still write 7 here.
  repeated->addElement(0, 0, 0, std::make_shared<MATArray<std::uint32_t>>("", 123456u));
  writeMATFile(file, *plainTree);
  std::string const changed = readFile(file);
  // Guards the comparison that follows: it would prove nothing if the new value had not reached
  // the plain file.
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
