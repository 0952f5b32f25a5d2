/*
 * Follows waveforms from the front table into WavetableIR and checks the indices, padded lengths,
 * memory addresses and JSON that come out. Tests add waveforms to the front table first, then
 * build an IR table from it and choose which ones count as used. The steps under test work on that
 * used list, so its order decides what a position in usedWaveforms means. The last tests send a
 * single waveform and a whole table through JSON and compare the result with the source.
 */
#include <gtest/gtest.h>

#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {
namespace {

class WavetableIRTest : public ::testing::Test {
 protected:
  // The default type lets the framework construct the fixture without arguments, while a derived
  // fixture can pass another device.
  explicit WavetableIRTest(AwgDeviceType type = AwgDeviceTypeBrenik) : constants(getDeviceConstants(type)) {}

  // A loaded one- or two-channel waveform of `length` samples in the front table.
  std::shared_ptr<WaveformFront> add(std::uint64_t length, std::uint16_t channels = 1, std::int32_t index = -1) {
    // The counter gives each waveform a different argument, so no two share the same function
    // description.
    auto w = front->newWaveform(Signal(std::vector<double>(length * channels, 0.5), channels), "test",
                                {Value(next++)});
    w->load = true;
    if (index >= 0) front->assignWaveIndex(w, index);
    return w;
  }

  std::shared_ptr<WavetableIR> build(std::vector<std::shared_ptr<WaveformFront>> const& used) {
    // The IR table takes its waveforms from the front table at this point, so they must be added
    // before build is called.
    auto ir = std::make_shared<WavetableIR>(*front, constants, 0x1000);
    std::vector<std::shared_ptr<WaveformIR>> usedIR;
    // The front waveforms are mapped by name to their IR counterparts, keeping the order of used.
    for (auto const& w : used) usedIR.push_back(ir->getWaveformByName(w->name));
    ir->setUsedWaveforms(usedIR);
    return ir;
  }

  int next = 0;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front = std::make_shared<WavetableFront>(constants, 0x1000);
};

TEST_F(WavetableIRTest, FillersCloseTheHolesOfTheIndexRange) {
  auto const a = add(32, 1, 0);
  // Indices 0 and 5 leave four holes, so four fillers are appended behind a and b, for six used
  // waveforms in all.
  auto const b = add(32, 1, 5);
  auto ir = build({a, b});
  ir->assignWaveIndexImplicit();
  std::vector<int> indices;
  ir->forEachUsedWaveform([&](auto const& w) { indices.push_back(w->waveIndex); }, WaveOrder::waveIndex);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  auto const& filler = ir->usedWaveforms().back();
  EXPECT_EQ(filler->genFunc, "filler");
  EXPECT_TRUE(filler->load);
  EXPECT_TRUE(filler->signal.reserveOnly);
  EXPECT_EQ(filler->signal.length, constants.minPlayLength);
  EXPECT_EQ(filler->name.rfind("__filler_", 0), 0u);

  auto const c = add(32);
  auto const d = add(32);
  auto second = build({c, d});
  second->assignWaveIndexImplicit();
  EXPECT_EQ(second->getWaveformByName(c->name)->waveIndex, 1);  // 0 and 5 stay taken
  EXPECT_EQ(second->getWaveformByName(d->name)->waveIndex, 2);
  // c and d take 1 and 2; the range still runs up to 5, which leaves 3 and 4 to fill.
  EXPECT_EQ(second->usedWaveforms().size(), 4u);  // fillers at 3 and 4
}

TEST_F(WavetableIRTest, LengthsArePaddedAndSized) {
  auto ir = build({add(33), add(20), add(0), add(100, 2), add(1)});
  ir->alignWaveformSizes();
  auto const& used = ir->usedWaveforms();
  // Lengths go up to a multiple of 16 with a minimum of 32: 33 becomes 48 and 20 becomes 32, while
  // an empty waveform stays empty.
  EXPECT_EQ(used[0]->signal.length, 48u);
  EXPECT_EQ(used[0]->signal.data.size(), 48u);
  EXPECT_EQ(used[1]->signal.length, 32u);
  EXPECT_EQ(used[2]->signal.length, 0u);
  ir->assignWaveformAllocationSizes();
  // Sizes are in bytes: 100 samples pad to 112, times 2 channels and 2 bytes is 448. One sample
  // pads to 32 and takes 64.
  EXPECT_EQ(used[3]->allocationSize, 448u);
  EXPECT_EQ(used[4]->allocationSize, 64u);
  // A used waveform that is not loaded makes the size assignment fail.
  used[2]->load = false;
  EXPECT_THROW(ir->assignWaveformAllocationSizes(), WavetableException);
}

class AlvekTableTest : public WavetableIRTest {
 protected:
  AlvekTableTest() : WavetableIRTest(AwgDeviceTypeAlvek) {}
};

TEST_F(AlvekTableTest, OlderTargetsPadToEightSamplesAndReserveAHeader) {
  auto ir = build({add(33, 1, 2), add(16, 1, 0), add(16, 1, 1)});
  ir->alignWaveformSizes();
  EXPECT_EQ(ir->usedWaveforms()[0]->signal.length, 40u);
  ir->updateWaveforms(false, false);
  // Laid out by wave index, behind a header of one line.
  EXPECT_EQ(ir->getFirstWaveformOffset(), 0x1000u + 4096);
  // The used list is in the order of indices 2, 0, 1, so its second entry comes first in memory
  // and its first entry last, in steps of 64 bytes.
  EXPECT_EQ(ir->usedWaveforms()[1]->globalAddress, 0x1000u + 4096);
  EXPECT_EQ(ir->usedWaveforms()[2]->globalAddress, 0x1000u + 4096 + 64);
  EXPECT_EQ(ir->usedWaveforms()[0]->globalAddress, 0x1000u + 4096 + 128);
}

TEST_F(WavetableIRTest, OrdinaryAllocationPacksSmallWaveformsIntoALine) {
  auto ir = build({add(32), add(64), add(4096)});  // 64, 128 and 8192 bytes
  ir->updateWaveforms(false, true);
  auto const& used = ir->usedWaveforms();
  EXPECT_EQ(used[0]->globalAddress, 0x1000u);
  EXPECT_EQ(used[0]->alignment, 4096u);
  EXPECT_EQ(used[1]->globalAddress, 0x1000u + 64);
  EXPECT_EQ(used[1]->alignment, 64u);
  // The first two waveforms end at byte 192 of the first 4096-byte line. The third does not fit in
  // the rest and starts on the next line, ending at 4096 + 8192 = 12288.
  EXPECT_EQ(used[2]->globalAddress, 0x1000u + 4096);
  EXPECT_EQ(ir->getNextSegmentAddress(), 0x1000u + 12288);
  EXPECT_TRUE(used[0]->cacheResident);
  EXPECT_FALSE(used[1]->cacheResident);  // its line is taken by the first
}

TEST_F(WavetableIRTest, FifoAllocationPlacesFixedWaveformsFirst) {
  auto const plain = add(32);
  auto const fixed = add(5120);  // 10240 bytes
  auto ir = build({plain, fixed});
  ir->assignWaveformAllocationSizes();
  // The flag has to be set on the IR waveform before updateWaveforms, which reads it to choose the
  // placement.
  ir->getWaveformByName(fixed->name)->fixed = true;
  ir->updateWaveforms(true, true);
  auto const fixedIR = ir->getWaveformByName(fixed->name);
  EXPECT_EQ(fixedIR->globalAddress % 8192, 0u);
  EXPECT_TRUE(fixedIR->cacheResident);
  // Only a lower bound is checked, which leaves room for alignment after the 10240 bytes.
  EXPECT_GE(ir->getNextSegmentAddress(), fixedIR->globalAddress + 10240);
}

TEST_F(WavetableIRTest, WaveformIndexText) {
  auto ir = build({add(32, 2, 1), add(0, 1, 0)});
  ir->usedWaveforms()[0]->signal.markerBits = {1, 0};
  // The waveform of length 0 is left out of the text although it has index 0. marker_bits shows 1
  // for both channels even though only the first one has a bit set.
  EXPECT_EQ(ir->getJsonIndex(SampleFormat{1}),
            "{\"waveforms\":[{\"name\":\"" + ir->usedWaveforms()[0]->name +
                "\",\"filename\":\"\",\"function\":\"\",\"channels\":\"2\",\"marker_bits\":\"1;1\",\"length\":\"32\","
                "\"timestamp\":\"0000000000000000\",\"play_config\":\"0\"}]}\n");
  auto empty = build({});
  EXPECT_EQ(empty->getJsonIndex(SampleFormat{1}), "{\"waveforms\":\"\"}\n");
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

TEST(WaveformJson, RoundTrip) {
  auto const constants = getDeviceConstants(AwgDeviceTypeCeldraSg);
  Waveform w("w1", Waveform::File::csv, constants);
  w.file = std::make_shared<Waveform::File>("w1.csv");
  w.load = true;
  w.globalAddress = 4096;
  w.waveIndex = -1;
  w.signal = Signal(std::vector<double>{0.1, -0.2}, std::vector<std::uint8_t>{1, 2}, MarkerBitsPerChannel{3});
  EXPECT_EQ(Waveform::fromJson(w.toJson(), constants), w);
  Waveform plain("w2", Waveform::File::gen, constants);
  auto const back = Waveform::fromJson(plain.toJson(), constants);
  // A waveform without a file must come back with a null pointer, not with an empty file record.
  EXPECT_EQ(back.file, nullptr);
  EXPECT_EQ(back, plain);

  auto json = w.toJson();
  // A real is accepted as an address if it is a whole number; 4096.5 and negative values are
  // refused.
  json.as_object()["globalAddress"] = 4096.0;
  EXPECT_EQ(Waveform::fromJson(json, constants).globalAddress, 4096u);
  json.as_object()["globalAddress"] = 4096.5;
  EXPECT_THROW(Waveform::fromJson(json, constants), std::exception);
  json.as_object()["globalAddress"] = -1;
  EXPECT_THROW(Waveform::fromJson(json, constants), std::exception);
  // The address is made valid again so that the unknown type is the only reason left to throw.
  json.as_object()["globalAddress"] = 0;
  json.as_object()["type"] = "bin";
  EXPECT_THROW(Waveform::fromJson(json, constants), std::out_of_range);
}

TEST_F(WavetableIRTest, TableRoundTripKeepsTheManager) {
  add(32, 1, 3);
  add(16, 2);
  // Nothing is marked as used, yet the table still holds both waveforms.
  auto ir = build({});
  auto const back = WavetableIR::fromJson(ir->toJson(), constants, 0x1000);
  // The loop below only tests the end of back, so equal sizes are needed to keep a within its own
  // table.
  ASSERT_EQ(back->size(), ir->size());
  auto a = ir->begin();
  // The cast selects the comparison of the common Waveform part.
  for (auto b = back->begin(); b != back->end(); ++a, ++b) EXPECT_EQ(static_cast<Waveform const&>(**a), **b);
  EXPECT_TRUE(back->usedWaveforms().empty());
  EXPECT_EQ(back->toJson(), ir->toJson());
}

}  // namespace
}  // namespace tolva
