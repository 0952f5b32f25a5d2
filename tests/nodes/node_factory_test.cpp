#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "event_fixture.h"
#include "support/failure_of.h"

#include "base/errors/exception.h"
#include "nodes/core_node_factory.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"

namespace tolva {
namespace {

using testing::failureOf;

struct Made {
  std::uint32_t code;
  QXAPIVersion_enum level;
  std::type_index type;
  bool timestamped;
};

TEST(CoreNodeFactory, MakesTheContainerOfEachValueType) {
  auto const T = [](auto* tag) { return std::type_index(typeid(QxData<std::remove_pointer_t<decltype(tag)>>)); };
  std::vector<Made> const table{
      {QXVT_DOUBLE_DATA, QX_API_VERSION_6, T((CoreDouble*)nullptr), false},
      {QXVT_INTEGER_DATA, QX_API_VERSION_6, T((CoreInteger*)nullptr), false},
      {QXVT_DEMOD_SAMPLE, QX_API_VERSION_6, T((CoreDemodSample*)nullptr), true},
      {QXVT_SCOPE_WAVE_BASIC, QX_API_VERSION_6, T((CoreScopeWave*)nullptr), false},
      {QXVT_AUXIN_SAMPLE, QX_API_VERSION_6, T((CoreAuxInSample*)nullptr), true},
      {QXVT_DIO_SAMPLE, QX_API_VERSION_6, T((CoreDioSample*)nullptr), true},
      {QXVT_BYTE_ARRAY, QX_API_VERSION_6, T((std::string*)nullptr), false},
      {QXVT_BYTE_ARRAY, QX_API_VERSION_1, T((std::string*)nullptr), false},
      {QXVT_PWA_WAVE, QX_API_VERSION_6, T((CorePwaWave*)nullptr), true},
      {QXVT_TREE_CHANGE, QX_API_VERSION_6, T((CoreTreeChange*)nullptr), false},
      {QXVT_DOUBLE_DATA_TS, QX_API_VERSION_0, T((CoreDouble*)nullptr), true},
      {QXVT_INTEGER_DATA_TS, QX_API_VERSION_6, T((CoreInteger*)nullptr), true},
      {QXVT_COMPLEX_DATA, QX_API_VERSION_6, T((CoreComplex*)nullptr), true},
      {QXVT_SCOPE_WAVE, QX_API_VERSION_6, T((CoreScopeWave*)nullptr), true},
      {QXVT_SCOPE_WAVE_EX, QX_API_VERSION_6, T((CoreScopeWave*)nullptr), true},
      {QXVT_BYTE_ARRAY_TS, QX_API_VERSION_0, T((std::string*)nullptr), true},
      {QXVT_BYTE_ARRAY_TS, QX_API_VERSION_5, T((std::string*)nullptr), true},
      {QXVT_BYTE_ARRAY_TS, QX_API_VERSION_6, T((CoreString*)nullptr), true},
      {QXVT_CNT_SAMPLE, QX_API_VERSION_6, T((CoreCounterSample*)nullptr), true},
      {QXVT_TRIG_SAMPLE, QX_API_VERSION_6, T((CoreTriggerSample*)nullptr), true},
      {QXVT_TREE_CHANGE_DATA, QX_API_VERSION_6, T((CoreTreeChange*)nullptr), true},
      {QXVT_ASYNC_REPLY, QX_API_VERSION_6, T((CoreAsyncReply*)nullptr), true},
      {QXVT_VECTOR_DATA, QX_API_VERSION_6, T((CoreVectorData*)nullptr), true},
      {QXVT_IMPEDANCE_SAMPLE, QX_API_VERSION_6, T((CoreImpedanceSample*)nullptr), true},
      {QXVT_RHV_WAVEFORM_VECTOR_DATA, QX_API_VERSION_6, T((RhvWaveformVectorData*)nullptr), true},
      {QXVT_RHV_RESULT_LOGGER_VECTOR_DATA, QX_API_VERSION_6, T((RhvResultLoggerVectorData*)nullptr), true},
      {QXVT_RHV_SCOPE_VECTOR_DATA, QX_API_VERSION_6, T((RhvScopeVectorData*)nullptr), true},
      {QXVT_RHV_DEMODULATOR_VECTOR_DATA, QX_API_VERSION_6, T((RhvDemodulatorVectorData*)nullptr), true},
      {QXVT_ERROR, QX_API_VERSION_6, T((CoreError*)nullptr), true},
  };
  for (auto const& row : table) {
    SCOPED_TRACE("value type " + std::to_string(row.code) + " at level " + std::to_string(row.level));
    auto const node = CoreNodeFactory::makeNode(static_cast<QXValueType_enum>(row.code), row.level);
    ASSERT_TRUE(node);
    EXPECT_EQ(std::type_index(typeid(*node)), row.type);
    EXPECT_EQ(node->isTimestamped(), row.timestamped);
    EXPECT_EQ(node->size(), 1u);
    EXPECT_TRUE(node->emptyChunks());
    if (row.type != T((CoreInteger*)nullptr)) {
      EXPECT_TRUE(std::isnan(node->toDouble()));  // integers answer 0
    }
    EXPECT_EQ(node->getLastChunkHeader()->flags, 0u);  // not marked valid
    EXPECT_EQ(node->getLatestTimeStamp(), 0u);
    EXPECT_EQ(node->getTimeBase(), 1.0 / 210e6);
    EXPECT_FALSE(node->isChunked());
    EXPECT_FALSE(node->isEquiSampled());
    EXPECT_TRUE(node->getName().empty());

    auto const empty = makeEmptyNode(static_cast<QXValueType_enum>(row.code), row.level);
    EXPECT_EQ(std::type_index(typeid(*empty)), row.type);
    EXPECT_EQ(empty->size(), 0u);
  }

  // The event form reads the event's value type.
  auto const event = testing::makeEvent("/dev1/x", QXVT_RHV_SCOPE_VECTOR_DATA);
  EXPECT_EQ(std::type_index(typeid(*CoreNodeFactory::makeNode(*event, QX_API_VERSION_6))),
            T((RhvScopeVectorData*)nullptr));
}

TEST(CoreNodeFactory, RefusesValueTypesWithoutAContainer) {
  for (std::uint32_t code : {0u, 9u, 15u, 17u, 31u, 37u, 39u, 45u, 49u, 51u, 63u, 64u, 65u, 66u, 74u}) {
    EXPECT_EQ(failureOf([&] { CoreNodeFactory::makeNode(static_cast<QXValueType_enum>(code), QX_API_VERSION_6); }),
              "Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Meridan API.");
  }
  auto event = testing::makeEvent("/dev1/x", 0xFFFFFFFFu);
  EXPECT_EQ(failureOf([&] { CoreNodeFactory::makeNode(*event, QX_API_VERSION_5); }),
            "Unknown node type (-1). Consider to upgrade the Meridan API.");
  EXPECT_THROW(CoreNodeFactory::makeNode(*event, QX_API_VERSION_5), Exception);
}

// Names the visit that a node's accept reached; every visit is overridden so
// that a wrong dispatch shows.
struct NamingVisitor : CoreNodeVisitor {
  std::vector<std::string> seen;
  void visit(QxNodeNone const&) override { seen.push_back("none"); }
  void visit(QxData<CoreString> const&) override { seen.push_back("CoreString"); }
  void visit(QxData<std::string> const&) override { seen.push_back("string"); }
  void visit(QxData<CoreInteger> const&) override { seen.push_back("CoreInteger"); }
  void visit(QxData<std::uint64_t> const&) override { seen.push_back("uint64"); }
  void visit(QxData<CoreDemodSample> const&) override { seen.push_back("CoreDemodSample"); }
  void visit(QxData<CoreAuxInSample> const&) override { seen.push_back("CoreAuxInSample"); }
  void visit(QxData<CoreDioSample> const&) override { seen.push_back("CoreDioSample"); }
  void visit(QxData<CoreDouble> const&) override { seen.push_back("CoreDouble"); }
  void visit(QxData<CoreComplex> const&) override { seen.push_back("CoreComplex"); }
  void visit(QxData<CorePwaWave> const&) override { seen.push_back("CorePwaWave"); }
  void visit(QxData<CoreScopeWave> const&) override { seen.push_back("CoreScopeWave"); }
  void visit(QxData<CoreTreeChange> const&) override { seen.push_back("CoreTreeChange"); }
  void visit(QxData<CoreSweeperWave> const&) override { seen.push_back("CoreSweeperWave"); }
  void visit(QxData<CoreSpectrumWave> const&) override { seen.push_back("CoreSpectrumWave"); }
  void visit(QxData<CoreAdvisorWave> const&) override { seen.push_back("CoreAdvisorWave"); }
  void visit(QxData<CoreAsyncReply> const&) override { seen.push_back("CoreAsyncReply"); }
  void visit(QxData<CoreVectorData> const&) override { seen.push_back("CoreVectorData"); }
  void visit(QxData<CoreImpedanceSample> const&) override { seen.push_back("CoreImpedanceSample"); }
  void visit(QxData<CoreCounterSample> const&) override { seen.push_back("CoreCounterSample"); }
  void visit(QxData<CoreTriggerSample> const&) override { seen.push_back("CoreTriggerSample"); }
  void visit(QxData<RhvWaveformVectorData> const&) override { seen.push_back("RhvWaveformVectorData"); }
  void visit(QxData<RhvResultLoggerVectorData> const&) override { seen.push_back("RhvResultLoggerVectorData"); }
  void visit(QxData<RhvScopeVectorData> const&) override { seen.push_back("RhvScopeVectorData"); }
  void visit(QxData<RhvDemodulatorVectorData> const&) override { seen.push_back("RhvDemodulatorVectorData"); }
  void visit(QxData<CoreError> const&) override { seen.push_back("CoreError"); }
};

// A visitor that overrides nothing of the node kinds below.
struct ScalarOnlyVisitor : PartialNodeVisitor {
  int visits = 0;
  void visit(QxData<CoreDouble> const&) override { ++visits; }
};

TEST(NodeCatalogue, EachFurtherContainerIsVisitedAsItselfAndHasNoScalarValue) {
  struct Entry {
    std::shared_ptr<QxNode> node;
    std::string name;
  };
  auto made = [](QXValueType_enum type) { return std::shared_ptr<QxNode>(CoreNodeFactory::makeNode(type, QX_API_VERSION_6)); };
  std::vector<Entry> const entries{
      {made(QXVT_TREE_CHANGE_DATA), "CoreTreeChange"},
      {std::make_shared<QxData<CoreSweeperWave>>(true), "CoreSweeperWave"},
      {std::make_shared<QxData<CoreSpectrumWave>>(true), "CoreSpectrumWave"},
      {std::make_shared<QxData<CoreAdvisorWave>>(true), "CoreAdvisorWave"},
      {made(QXVT_ASYNC_REPLY), "CoreAsyncReply"},
      {made(QXVT_VECTOR_DATA), "CoreVectorData"},
      {made(QXVT_IMPEDANCE_SAMPLE), "CoreImpedanceSample"},
      {made(QXVT_CNT_SAMPLE), "CoreCounterSample"},
      {made(QXVT_TRIG_SAMPLE), "CoreTriggerSample"},
      {made(QXVT_RHV_WAVEFORM_VECTOR_DATA), "RhvWaveformVectorData"},
      {made(QXVT_RHV_RESULT_LOGGER_VECTOR_DATA), "RhvResultLoggerVectorData"},
      {made(QXVT_RHV_SCOPE_VECTOR_DATA), "RhvScopeVectorData"},
      {made(QXVT_RHV_DEMODULATOR_VECTOR_DATA), "RhvDemodulatorVectorData"},
      {made(QXVT_ERROR), "CoreError"},
  };
  for (auto const& entry : entries) {
    SCOPED_TRACE(entry.name);
    NamingVisitor naming;
    entry.node->accept(naming);
    EXPECT_EQ(naming.seen, std::vector<std::string>{entry.name});
    ScalarOnlyVisitor scalar;
    entry.node->accept(scalar);
    EXPECT_EQ(scalar.visits, 0);

    EXPECT_TRUE(std::isnan(entry.node->toDouble()));
    EXPECT_EQ(failureOf([&] { entry.node->push_back(std::uint8_t{1}); }), "Illegal mixing of types.");
    EXPECT_EQ(failureOf([&] { entry.node->push_back(1.0); }), "Illegal mixing of types.");
    EXPECT_EQ(failureOf([&] { entry.node->push_back(std::int64_t{1}); }), "Illegal mixing of types.");
    EXPECT_EQ(failureOf([&] { entry.node->push_back(std::uint64_t{1}); }), "Illegal mixing of types.");
  }
}

}  // namespace
}  // namespace tolva
