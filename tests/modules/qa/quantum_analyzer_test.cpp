// The quantum analyzer module: its I/Q transformation on hand-made vectors,
// and end to end on result vectors written to the simulated VTRQA device.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"
#include "modules/qa/quantum_analyzer_module.h"
#include "nodes/qx_data.h"
#include "nodes/vector/vector_buffers.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

constexpr char kResult[] = "/dev8000/qas/0/result/data/0/wave";

sim::SimOptions analyzer() {
  sim::SimOptions options;
  options.devices = {sim::parseDeviceSpec("dev8000:VTRQA")};
  return options;
}

using Complex = std::complex<double>;

std::vector<Complex> complexOf(CoreVectorData const& vector) {
  std::vector<Complex> values(vector.vectorData()->size() / sizeof(Complex));
  if (!values.empty()) std::memcpy(values.data(), vector.vectorData()->data(), values.size() * sizeof(Complex));
  return values;
}

class QuantumAnalyzerTest : public ::testing::Test {
 protected:
  QuantumAnalyzerTest() : ports(server.start()) {
    session.connect();
    moduleSession.connect();
    module = modules::makeModule(CoreModuleType::QuantumAnalyzer, carrier, moduleSession, "", "");
  }
  ~QuantumAnalyzerTest() override {
    try {
      module->stop();
    } catch (std::exception const& e) {
      ADD_FAILURE() << "stop: " << e.what();
    }
  }

  QuantumAnalyzerModule& analyzerModule() { return dynamic_cast<QuantumAnalyzerModule&>(*module); }

  // The sets are applied once a get has flushed them.
  void setParams(std::vector<std::pair<char const*, double>> const& values) {
    for (auto const& [path, value] : values) module->set(path, value);
    module->getDouble("rotation");
  }

  // The module's transformation of one hand-made vector.
  CoreVectorData transformed(CoreVectorData const& input) {
    QxData<CoreVectorData> raw(true);
    QxData<CoreVectorData> out(true);
    raw.growBy(1);
    raw.getLastDataChunk().data.push_back(input);
    out.growBy(1);
    analyzerModule().copyLastWithTransformations(raw, out);
    return out.getLastDataChunk().data.back();
  }

  void writeResult(std::vector<Complex> const& values) {
    server.advance(1000);  // a newer device time for every vector
    session.setVector(NodePath(kResult), values.data(), QXVET_COMPLEX_DOUBLE, values.size());
  }

  std::shared_ptr<QxData<CoreVectorData>> read() {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto found = tree.find(kResult);
    if (found == tree.end()) return nullptr;
    return std::dynamic_pointer_cast<QxData<CoreVectorData>>(found->second);
  }

  sim::SimServer server{analyzer()};
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession moduleSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<CoreModule> module;
};

TEST_F(QuantumAnalyzerTest, TransformsShiftThenRotateThenScale) {
  struct Case {
    char const* name;
    std::vector<std::pair<char const*, double>> params;
    Complex input;
    Complex expected;
  };
  std::vector<Case> const cases{
      {"rotation 90 of (1, 0)", {{"rotation", 90.0}}, {1, 0}, {6.123233995736766e-17, 1}},
      {"rotation 90 of (0, 1)", {{"rotation", 90.0}}, {0, 1}, {-1, 6.123233995736766e-17}},
      {"shift before rotation", {{"shifti", 1.0}, {"rotation", 180.0}}, {0, 0}, {-1, 1.2246467991473532e-16}},
      {"scaling per axis", {{"scalingi", 2.0}, {"scalingq", 0.5}}, {1, 1}, {2, 0.5}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    setParams({{"shifti", 0.0}, {"shiftq", 0.0}, {"rotation", 0.0}, {"scalingi", 1.0}, {"scalingq", 1.0}});
    setParams(c.params);
    auto const out = complexOf(transformed(CoreVectorData(std::vector<Complex>{c.input})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].real(), c.expected.real(), 1e-15);
    EXPECT_NEAR(out[0].imag(), c.expected.imag(), 1e-15);
  }
}

// Vectors large enough for kept buffers and of many blocks and a part: every
// value is turned to the bit as one value alone would be, also when the buffer
// of a result that has died serves the next one.
TEST_F(QuantumAnalyzerTest, LargeVectorsAreTurnedValueByValue) {
  setParams({{"shifti", 0.25}, {"shiftq", -0.5}, {"rotation", 30.0}, {"scalingi", 2.0}, {"scalingq", 0.5}});
  double const theta = module->getDouble("rotation") * 3.141592653589793 / 180.0;
  double const c = std::cos(theta);
  double const s = std::sin(theta);
  std::vector<Complex> input(10'001);
  VectorBufferScope poll;  // what the results give back is kept for the next
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t k = 0; k < input.size(); ++k) {
      input[k] = {1e3 * std::sin(0.1 * double(k + round)), std::cos(0.37 * double(k)) - round};
    }
    auto const out = complexOf(transformed(CoreVectorData(input)));
    ASSERT_EQ(out.size(), input.size());
    for (std::size_t k = 0; k < input.size(); ++k) {
      double const re = input[k].real() + 0.25;
      double const im = input[k].imag() - 0.5;
      Complex const expected{2.0 * (c * re - s * im), 0.5 * (s * re + c * im)};
      ASSERT_EQ(out[k].real(), expected.real()) << k;
      ASSERT_EQ(out[k].imag(), expected.imag()) << k;
    }
  }
}

// A vector larger than one event comes in several: it is published whole and
// turned to the bit, and a small vector after it as promptly. Its first event,
// which completes no vector, is no vector of an older time.
TEST_F(QuantumAnalyzerTest, AVectorOfTwoEventsIsPublishedWhole) {
  LogCapture log;
  setParams({{"shifti", 0.25}, {"shiftq", -0.5}, {"rotation", 30.0}, {"scalingi", 2.0}, {"scalingq", 0.5}});
  double const theta = module->getDouble("rotation") * 3.141592653589793 / 180.0;
  double const c = std::cos(theta);
  double const s = std::sin(theta);
  module->subscribe(kResult);
  module->execute();
  std::vector<Complex> large(QX_EVENT_DATA_SIZE / sizeof(Complex) + 1000);
  for (std::size_t k = 0; k < large.size(); ++k) large[k] = {std::sin(0.01 * double(k)), 1e-3 * double(k % 977)};
  std::vector<Complex> const small{{1, 2}, {3, 4}};
  std::size_t most = 0;  // the most vectors a record held
  for (auto const& input : {small, std::vector<Complex>{{5, 6}}, large, small}) {
    SCOPED_TRACE(input.size());
    writeResult(input);
    std::vector<Complex> out;
    ASSERT_TRUE(waitUntil("the written vector", [&] {
      auto const node = read();
      if (node && !node->empty() && !node->getLastDataChunk().data.empty()) {
        out = complexOf(node->getLastDataChunk().data.back());
        for (auto const& chunk : *node) most = std::max(most, chunk->data.size());
      }
      return out.size() == input.size();
    }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    for (std::size_t k = 0; k < input.size(); ++k) {
      double const re = input[k].real() + 0.25;
      double const im = input[k].imag() - 0.5;
      ASSERT_EQ(out[k], Complex(2.0 * (c * re - s * im), 0.5 * (s * re + c * im))) << k;
    }
  }
  for (auto const& m : log.messages()) EXPECT_EQ(m.find("went back"), std::string::npos) << m;
  EXPECT_EQ(most, 1u);  // every record holds its vector once
}

TEST_F(QuantumAnalyzerTest, OtherVectorsPassUnchanged) {
  LogCapture log;
  setParams({{"shifti", 1.0}, {"rotation", 33.0}});
  CoreVectorData doubles(std::vector<double>{1.5, -2.0});
  doubles.timestamp = 77;
  auto const out = transformed(doubles);
  EXPECT_EQ(out.elementType, QXVET_DOUBLE);
  EXPECT_EQ(*out.vectorData(), *doubles.vectorData());
  EXPECT_EQ(out.timestamp, 77u);

  // A byte count that is no whole number of complex values is published as it came.
  CoreVectorData ragged(std::vector<Complex>{{1, 2}});
  const_cast<CoreVectorData::Bytes&>(*ragged.vectorData()).resize(20);
  auto const kept = transformed(ragged);
  EXPECT_EQ(kept.vectorData()->size(), 20u);
  bool warned = false;
  for (auto const& m : log.messages()) warned |= m.find("no whole number of complex values") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(QuantumAnalyzerTest, ParameterChangesAddToTheCurrentRecord) {
  module->subscribe(kResult);
  module->execute();
  writeResult({{1, 0}, {0, 1}});
  std::shared_ptr<QxData<CoreVectorData>> node;
  ASSERT_TRUE(waitUntil("the written vector", [&] {
    node = read();
    return node && !node->empty() && complexOf(node->getLastDataChunk().data.back()).size() == 2;
  }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  std::size_t const before = node->getLastDataChunk().data.size();
  EXPECT_FALSE(isFinished(*node->getLastDataChunk().header));

  setParams({{"shifti", 1.0}});
  setParams({{"shifti", 2.0}});
  ASSERT_TRUE(waitUntil("two more vectors in the record", [&] {
    node = read();
    return node && node->size() == 1 && node->getLastDataChunk().data.size() == before + 2;
  }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  auto const last = complexOf(node->getLastDataChunk().data.back());
  EXPECT_EQ(last[0], Complex(3, 0));
  EXPECT_EQ(module->progress(), 0.0);

  // A newer vector opens a record and finishes the one before, which the next read takes away.
  writeResult({{5, 5}});
  ASSERT_TRUE(waitUntil("a second record", [&] {
    node = read();
    return node && node->size() == 2;
  }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  EXPECT_TRUE(isFinished(*node->begin()->get()->header));
  EXPECT_EQ(complexOf(node->getLastDataChunk().data.back())[0], Complex(7, 5));
  node = read();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->size(), 1u);
}

// The device's clock is set back (as a synchronisation does): the next vector is older than the one before, and
// is taken, in a record of its own, with a warning, instead of every vector until the new time reaches the old.
TEST_F(QuantumAnalyzerTest, AVectorAfterTheClockWasSetBackIsTaken) {
  LogCapture log;
  double const timebase = session.getDouble(NodePath("/dev8000/system/properties/timebase"));
  auto const ticks = [&](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds / timebase)); };
  module->subscribe(kResult);
  module->execute();
  server.advance(ticks(6.0));
  auto const firstValueRead = [&](Complex value) {
    return waitUntil(
        "the vector " + std::to_string(value.real()),
        [&] {
          auto const node = read();
          if (!node || node->empty() || node->getLastDataChunk().data.empty()) return false;
          // The newest record may hold no value yet.
          auto const values = complexOf(node->getLastDataChunk().data.back());
          return !values.empty() && values[0] == value;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  };
  writeResult({{1, 0}});
  ASSERT_TRUE(firstValueRead({1, 0}));
  server.setDeviceTime("dev8000", ticks(0.5));
  writeResult({{2, 0}});
  ASSERT_TRUE(firstValueRead({2, 0}));
  writeResult({{3, 0}});
  ASSERT_TRUE(firstValueRead({3, 0}));
  auto const messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](std::string const& m) {
                            return m.starts_with(std::string("The device time of '") + kResult + "' went back from ") &&
                                   m.ends_with(" takes its vectors anew from there.");
                          }),
            1);
}

// The analyzer's result nodes hand out the vectors of one readout, each stamped with the same device time: each
// node's vector is published, not only that of the node that came first.
TEST_F(QuantumAnalyzerTest, ResultNodesOfOneReadoutAreAllPublished) {
  constexpr char kOther[] = "/dev8000/qas/0/result/data/1/wave";
  module->subscribe(kResult);
  module->subscribe(kOther);
  module->execute();
  std::map<std::string, std::vector<Complex>> newest;
  auto const readBoth = [&](Complex first, Complex second) {
    return waitUntil(
        "both vectors of the readout",
        [&] {
          CoreNodeTree tree;
          module->readNodes(tree);
          for (char const* path : {kResult, kOther}) {
            auto found = tree.find(path);
            if (found == tree.end()) continue;
            auto const& node = dynamic_cast<QxData<CoreVectorData> const&>(*found->second);
            if (!node.empty() && !node.getLastDataChunk().data.empty()) {
              newest[path] = complexOf(node.getLastDataChunk().data.back());
            }
          }
          return newest[kResult] == std::vector<Complex>{first} && newest[kOther] == std::vector<Complex>{second};
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  };
  for (double const round : {1.0, 2.0}) {
    SCOPED_TRACE(round);
    server.advance(1000);
    std::vector<Complex> const first{{round, 0}};
    std::vector<Complex> const second{{0, round}};
    session.setVector(NodePath(kResult), first.data(), QXVET_COMPLEX_DOUBLE, first.size());
    session.setVector(NodePath(kOther), second.data(), QXVET_COMPLEX_DOUBLE, second.size());
    ASSERT_TRUE(readBoth(first[0], second[0]));
  }
}

}  // namespace
}  // namespace tolva::testing
