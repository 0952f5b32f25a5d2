// The sweeper through the C module functions, made by the library's own factory.

#include <gtest/gtest.h>

#include <string>

#include "support/capi_module_fixture.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

using SweeperThroughC = CapiModuleOnSim;

// Each parameter here has to answer from the sweep module itself, so the test follows one handle
// from creation through use to its clear.
TEST_F(SweeperThroughC, CreatesTheSweeperByNameAndInstallsItsEngine) {
  ASSERT_TRUE(create("sweep"));
  char nodes[4096] = {};
  ASSERT_EQ(qxAPIModListNodes(conn, handle, "sweep/*", nodes, sizeof nodes, 1), QX_SUCCESS) << lastError(conn);
  std::string const listing(nodes);
  // rfind with position 0 matches only at the start: the listing must begin with this node, while
  // xmapping may stand anywhere in it.
  EXPECT_EQ(listing.rfind("sweep/averaging/sample", 0), 0u) << listing;
  EXPECT_NE(listing.find("sweep/xmapping"), std::string::npos);

  // The read has to fail while no device is set; the same read succeeds further down.
  QXIntegerData count = 0;
  EXPECT_NE(qxAPIModGetInteger(conn, handle, "samplecount", &count), QX_SUCCESS);
  EXPECT_EQ(lastError(conn),
            "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper "
            "module to work.");
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS) << lastError(conn);
  // Both writes succeed yet read back changed, 1 as 2 and a stop of 7e8 as 6e8, so a module that
  // merely stored its parameters would fail.
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "samplecount", 1), QX_SUCCESS);
  ASSERT_EQ(qxAPIModGetInteger(conn, handle, "samplecount", &count), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(count, 2);
  QXDoubleData stop = 0;
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "stop", 7e8), QX_SUCCESS);
  ASSERT_EQ(qxAPIModGetDouble(conn, handle, "stop", &stop), QX_SUCCESS);
  EXPECT_EQ(stop, 6e8);

  // Once cleared, the handle names no module, and the read that worked above must fail.
  EXPECT_EQ(clear(), QX_SUCCESS);
  EXPECT_NE(qxAPIModGetInteger(conn, handle, "samplecount", &count), QX_SUCCESS);
  EXPECT_EQ(lastError(conn), "No module found for the handle specified.");
}

}  // namespace
}  // namespace tolva::testing
