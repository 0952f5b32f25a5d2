/*
 * Checks how a Signal keeps its samples, length and marker summary in step, and how samples become
 * 16-bit words and back. The samples of all channels lie interleaved in data, so length is their
 * number divided by the channel count, and markerBits gathers each channel's marker bits. A
 * reserve-only signal has a length but no stored samples until something needs them. JSON must
 * restore either kind, and input whose counts disagree is refused before an append can use it. The
 * last tests cover the word formats and the file hashes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "wavl/common/sample_words.h"
#include "wavl/waveforms/signal.h"

namespace tolva {
namespace {

TEST(Signal, LengthFollowsAppends) {
  // The given length stands only while there is no data; the first append replaces it with the
  // real count, 1.
  Signal s(std::uint64_t{5});
  EXPECT_EQ(s.length, 5u);
  EXPECT_TRUE(s.data.empty());
  s.append(0.5, 0);
  EXPECT_EQ(s.length, 1u);

  Signal two(std::uint64_t{3}, MarkerBitsPerChannel{0, 0});
  two.append(0, 1);
  two.append(0, 0);
  two.append(0, 1);
  two.append(0, 2);
  // Appends alternate between the channels and each summary ORs its own markers: 1|1 gives 1 for
  // the first channel, 0|2 gives 2 for the second.
  EXPECT_EQ(two.markerBits, (MarkerBitsPerChannel{1, 2}));
  EXPECT_EQ(two.length, 2u);
}

TEST(Signal, CountValueMarkerForm) {
  // The count is of values, not of samples per channel: 6 values over 2 channels make a length of
  // 3.
  Signal const s(6, 0.5, 1, 2);
  EXPECT_EQ(s.data, std::vector<double>(6, 0.5));
  EXPECT_EQ(s.marker, std::vector<std::uint8_t>(6, 1));
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(s.markerBits, (MarkerBitsPerChannel{1, 1}));
  Signal const empty(0, 0.5, 3, 2);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.markerBits, (MarkerBitsPerChannel{3, 3}));
  // With zero channels the length is 0 instead of the result of a division by zero.
  Signal const none(std::vector<double>{1, 2}, std::uint16_t{0});
  EXPECT_EQ(none.length, 0u);
}

TEST(Signal, ReserveOnlySignalsReadAsZeros) {
  Signal target(std::vector<double>{1}, std::uint16_t{1});
  Signal reserved(Signal::ReserveOnly{}, 4, MarkerBitsPerChannel{0});
  target.append(reserved);
  EXPECT_EQ(target.data, (std::vector<double>{1, 0, 0, 0, 0}));
  EXPECT_EQ(target.length, 5u);
  // Appending fills the source too: reserved now holds its four zeros, yet it stays marked as
  // reserve-only.
  EXPECT_EQ(reserved.data.size(), 4u);
  EXPECT_TRUE(reserved.reserveOnly);

  Signal nothing(std::uint64_t{0});
  target.append(nothing);
  EXPECT_EQ(target.length, 5u);

  Signal r(Signal::ReserveOnly{}, 4, MarkerBitsPerChannel{0, 0});
  // Only the length changes while nothing is stored. With stored data, as in two below, the new
  // size is 10 samples times 2 channels, and the added values are zeros.
  r.resizeSamples(10);
  EXPECT_EQ(r.length, 10u);
  EXPECT_TRUE(r.data.empty());
  Signal two(std::vector<double>(8, 1.0), std::uint16_t{2});
  two.resizeSamples(10);
  ASSERT_EQ(two.data.size(), 20u);
  EXPECT_EQ(two.data[7], 1.0);
  EXPECT_EQ(two.data[8], 0.0);
}

TEST(Signal, JsonRoundTrip) {
  Signal const plain(std::vector<double>{0.25, -1, 0.5, 1}, std::vector<std::uint8_t>{1, 0, 2, 3},
                     MarkerBitsPerChannel{3, 3});
  Signal const reserved(Signal::ReserveOnly{}, 7, MarkerBitsPerChannel{1});
  for (auto const& s : {plain, reserved}) {
    EXPECT_EQ(Signal::fromJson(s.toJson()), s);
  }
  EXPECT_EQ(boost::json::serialize(reserved.toJson()),
            R"({"length":7,"channels":1,"reserveOnly":true,"data":[],"marker":[],"markerBits":[1]})");
  auto json = plain.toJson();
  // Markers are cut to 8 bits, so 257 reads as 1.
  json.as_object()["marker"] = boost::json::array{257, 0, 2, 3};
  EXPECT_EQ(Signal::fromJson(json).marker[0], 1);
  json.as_object().erase("length");
  EXPECT_THROW(Signal::fromJson(json), std::exception);
  EXPECT_FALSE(Signal(std::vector<double>{1, 2}, std::uint16_t{1}) == Signal(std::vector<double>{1}, std::uint16_t{1}));
}

// Counts read from JSON decide how later appends index the marker summary and
// how much a reserve-only signal fills; disagreeing ones are refused up front.
TEST(Signal, JsonWithDisagreeingCountsIsRefused) {
  auto const base = Signal(std::vector<double>{0.5, 1}, std::vector<std::uint8_t>{1, 0}, MarkerBitsPerChannel{1})
                        .toJson()
                        .as_object();
  auto manyBits = [](std::size_t n) {
    boost::json::array bits;
    bits.resize(n, 0);
    return bits;
  };
  struct Case {
    char const* what;
    boost::json::object json;
  } cases[] = {
      {"summary per channel, 16 bits cut to 0", base},
      {"channels beyond 16 bits", base},
      {"fewer summaries than channels", base},
      {"a marker missing", base},
      {"reserved length that overflows", base},
  };
  // 65536 cut to 16 bits is 0 and would match the 0 channels, so the counts have to be compared at
  // full width.
  cases[0].json["markerBits"] = manyBits(65536);
  cases[0].json["channels"] = 0;
  cases[1].json["markerBits"] = manyBits(65536);
  cases[1].json["channels"] = 65536;
  cases[2].json["channels"] = 2;
  cases[3].json["marker"] = boost::json::array{1};
  cases[4].json["reserveOnly"] = true;
  cases[4].json["channels"] = 2;
  cases[4].json["markerBits"] = manyBits(2);
  // 2^63 samples times 2 channels wraps to 0 in 64 bits, so the product cannot be trusted to show
  // the mismatch.
  cases[4].json["length"] = std::uint64_t{1} << 63;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      auto s = Signal::fromJson(c.json);
      s.append(1.0, 0);  // divided by a summary count of zero before
      ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
      EXPECT_EQ(e.code(), boost::json::error::size_mismatch);
    }
  }
  // The largest channel count still reads and appends.
  auto wide = base;
  wide["markerBits"] = manyBits(65535);
  wide["channels"] = 65535;
  wide["data"] = boost::json::array{};
  wide["marker"] = boost::json::array{};
  auto s = Signal::fromJson(wide);
  s.append(1.0, 2);
  EXPECT_EQ(s.markerBits[0], 2);
}

TEST(SampleWords, WritingLimitsScalesAndPlacesMarkers) {
  using namespace util::wave;
  EXPECT_EQ(double2awg(1.0, 0), 0x7FFC);
  // -1 scales to -8191, times 4 is -32764, and marker 3 in the low two bits gives -32761, which is
  // 0x8007.
  EXPECT_EQ(double2awg(-1.0, 3), 0x8007);
  EXPECT_EQ(double2awg(2.5, 1), double2awg(1.0, 1));
  EXPECT_EQ(double2awg(0.0, 0xFF), 3);
  EXPECT_EQ(double2awg1m(1.0, 1), 0x7FFF);
  // This format has one marker bit, and the lowest bit of 6 is 0.
  EXPECT_EQ(double2awg1m(0.0, 6), 0);
  EXPECT_EQ(double2awg16(-7.0), 0x8001);
  EXPECT_EQ(double2awg16(0.5 / 32767), 1);  // half rounds away from zero
  EXPECT_EQ(double2awg16(-0.5 / 32767), 0xFFFF);
  EXPECT_EQ(double2awg(std::nan(""), 2), 2);
}

TEST(SampleWords, Reading) {
  using namespace util::wave;
  // The two marker bits are cleared before scaling, so 0x7FFF reads as 32764 and falls short of 1.
  EXPECT_EQ(awg2double(0x7FFF), 32764 / 32767.0);
  EXPECT_EQ(awg2double(0x8000), -32768 / 32767.0);
  EXPECT_EQ(awg2marker(0x1236), 2);
  // The sample sits above two low bits: 0x3FFFC shifted right by 2 is 0xFFFF, or -1 as a signed
  // 16-bit value.
  EXPECT_EQ(awg2double16(0x3FFFC), -1 / 32767.0);
  EXPECT_EQ(awg2double16(0x1FFFC), 1.0);
}

TEST(SampleWords, FileHashes) {
  using namespace util::wave;
  auto const dir = std::filesystem::temp_directory_path() / "tolva_wavl_hash_test";
  std::filesystem::create_directories(dir);
  auto const empty = (dir / "empty").string();
  std::ofstream(empty).close();
  EXPECT_EQ(hash2str(hash(empty)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A missing file does not throw; it gives the same hash as an empty one, so callers cannot tell
  // them apart by the hash.
  EXPECT_EQ(hash2str(hash((dir / "missing").string())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  auto const block = (dir / "block").string();
  std::string const content(2048, 'a');
  std::ofstream(block, std::ios::binary) << content;
  EXPECT_EQ(hash(block), sha1(content.data(), content.size()));
  EXPECT_EQ(hash2str(sha1("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Each word is padded to eight hex digits, and any number of words is accepted, including none.
  EXPECT_EQ(hash2str({0x0000ABCD, 1}), "0000abcd00000001");
  EXPECT_EQ(hash2str({}), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolva
