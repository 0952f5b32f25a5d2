// A vector write followed by a read of one node, against the simulated data
// server in-process: the read goes out behind the vector's last block and its
// answer is taken from among the acknowledgements; a failure of either side
// leaves nothing behind for the calls after it.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "binmsg/binmsg_connection.h"
#include "sim/sim_server.h"

namespace tolva {
namespace {

using sim::NodeSpec;
using sim::NodeType;

constexpr std::uint16_t getValueType = 4;
constexpr std::uint16_t vectorBlockType = 31;

struct QxsimVectorRead : ::testing::Test {
  QxsimVectorRead() {
    auto& store = server.store();
    store.add(NodeSpec{"/dev1234/test/real", NodeType::real, sim::propRead | sim::propWrite | sim::propSetting, 2.5});
    store.add(NodeSpec{"/dev1234/test/vector", NodeType::vector, sim::propRead | sim::propWrite | sim::propSetting,
                       sim::VectorValue{QX_VECTOR_ELEMENT_TYPE_DOUBLE, {}}});
    ports = server.start();
    c.connect("127.0.0.1", ports.binmsg, static_cast<QXAPIVersion_enum>(6));
    server.clearWireLog();
  }

  std::vector<sim::WireRecord> binmsgRequests() {
    std::vector<sim::WireRecord> out;
    for (auto& record : server.wireLog()) {
      if (record.protocol == sim::Protocol::binmsg) out.push_back(std::move(record));
    }
    return out;
  }

  sim::SimServer server;
  sim::SimPorts ports;
  BinmsgConnection c;
};

TEST_F(QxsimVectorRead, TheReadFollowsTheLastBlockAndAnswersOnce) {
  // 800 kB: hundreds of blocks, whose acknowledgements come in around the
  // read's answer.
  std::vector<double> values(100000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.25 * static_cast<double>(i);
  EXPECT_EQ(c.setVectorThenGetDouble("/dev1234/test/vector", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                     values.size(), "/dev1234/test/real"),
            2.5);
  auto const stored = server.store().find("/dev1234/test/vector");
  ASSERT_TRUE(stored);
  auto const& vector = std::get<sim::VectorValue>(stored->value);
  ASSERT_EQ(vector.bytes.size(), values.size() * sizeof(double));
  EXPECT_EQ(std::memcmp(vector.bytes.data(), values.data(), vector.bytes.size()), 0);

  auto const requests = binmsgRequests();
  ASSERT_EQ(requests.size(), (values.size() * sizeof(double) + 1023) / 1024 + 1);
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) ASSERT_EQ(requests[i].type, vectorBlockType) << i;
  EXPECT_EQ(requests.back().type, getValueType);
  EXPECT_NE(requests.back().reference, requests.front().reference);

  // An empty vector is one block, then the read.
  server.clearWireLog();
  EXPECT_EQ(c.setVectorThenGetDouble("/dev1234/test/vector", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 0,
                                     "/dev1234/test/real"),
            2.5);
  auto const empty = binmsgRequests();
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].type, vectorBlockType);
  EXPECT_EQ(empty[1].type, getValueType);
}

TEST_F(QxsimVectorRead, AFailureOfEitherSideLeavesTheNextCallsTheirOwnAnswers) {
  std::vector<double> const values(3000, 1.0);
  double const clockbase = c.getDoubleData("/dev1234/clockbase");
  ASSERT_NE(clockbase, 2.5);
  // The vector is refused (a double node takes none) after the read went out
  // behind it: the read's answer, still to come, belongs to no later call.
  EXPECT_THROW(c.setVectorThenGetDouble("/dev1234/test/real", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                        values.size(), "/dev1234/test/real"),
               ApiServerException);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.getDoubleData("/dev1234/clockbase"), clockbase) << i;
  // The vector arrives, the read names no node.
  EXPECT_THROW(c.setVectorThenGetDouble("/dev1234/test/vector", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                        values.size(), "/dev1234/no/such/node"),
               ApiNotFoundException);
  EXPECT_EQ(std::get<sim::VectorValue>(server.store().find("/dev1234/test/vector")->value).bytes.size(),
            values.size() * sizeof(double));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.getDoubleData("/dev1234/test/real"), 2.5) << i;
  EXPECT_TRUE(c.isConnected());
}

}  // namespace
}  // namespace tolva
