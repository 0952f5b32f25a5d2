#include <gtest/gtest.h>

#include <algorithm>

#include "binmsg/local_addresses.h"

namespace tolva {
namespace {

TEST(LocalAddresses, KindsAndOptionsSelectTheEntries) {
  auto const all = getLocalAddresses(interfaceAll, static_cast<AddressType>(addressDefault | addressLoopback));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto const& entry) {
    return (entry.first & interfaceLoopback) != 0 && entry.second == "127.0.0.1";
  }));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Equal entries are neighbours only in a sorted list, so this proves uniqueness together with
  // the check before it.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (auto const& entry : all) EXPECT_EQ(entry.second.find(':'), std::string::npos) << "IPv6 without option 2";

  auto const noLoopback = getLocalAddresses(interfaceAll, addressDefault);
  EXPECT_TRUE(std::none_of(noLoopback.begin(), noLoopback.end(),
                           [](auto const& entry) { return (entry.first & interfaceLoopback) != 0; }));

  auto const multicastOnly =
      getLocalAddresses(interfaceMulticast, static_cast<AddressType>(addressDefault | addressLoopback));
  // Passes on an empty list too, as on a host without multicast interfaces.
  for (auto const& entry : multicastOnly) EXPECT_NE(entry.first & interfaceMulticast, 0u);

  auto const named = getLocalAddresses(interfaceOther, addressLocalHostName);
  EXPECT_TRUE(std::any_of(named.begin(), named.end(),
                          [](auto const& entry) { return entry.second == getHostName() + ".local"; }));
}

}  // namespace
}  // namespace tolva
