// The content hash that names parse-cache files must be SHA-1 exactly: the
// cache files of earlier runs are found by it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include <boost/uuid/detail/sha1.hpp>

#include "wavl/common/sample_words.h"

namespace tolva {
namespace {

// Boost's digest is copied word by word into the form that the library's own sha1 returns, so the
// two compare directly.
std::vector<std::uint32_t> reference(std::string const& bytes) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  return {digest[0], digest[1], digest[2], digest[3], digest[4]};
}

TEST(Sha1, KnownDigests) {
  using util::wave::hash2str;
  using util::wave::sha1;
  EXPECT_EQ(hash2str(sha1("", 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // These 56 bytes leave no room in a 64-byte block for the end mark and the 8-byte length, so the
  // padding spills into a second block.
  std::string const twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hash2str(sha1(twoBlocks.data(), twoBlocks.size())), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  std::string const million(1000000, 'a');
  EXPECT_EQ(hash2str(sha1(million.data(), million.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, EveryLengthAroundTheBlockAndPaddingEdges) {
  std::mt19937 random(7);
  std::string bytes;
  // Lengths up to 200 cross three block boundaries, at 64, 128 and 192, and the padding edges
  // before them, such as 55 to 56.
  for (std::size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(util::wave::sha1(bytes.data(), bytes.size()), reference(bytes));
    // Appended after the check, so that pass n hashes exactly n bytes.
    bytes += static_cast<char>(random());
  }
}

TEST(Sha1, AFileReadInPiecesHashesAsItsBytes) {
  std::mt19937 random(11);
  std::string bytes(200003, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  auto const path = std::filesystem::temp_directory_path() / ("tolva_sha1_test" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // hashed.
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(util::wave::hash(path.string()), reference(bytes));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tolva
