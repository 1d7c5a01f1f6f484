#include "net/address_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::net {
namespace {

TEST(AddressLimit, CapsEachAddressAndFreesOnRelease) {
  AddressLimit limit(2);
  auto a1 = limit.Take("192.0.2.1");
  auto a2 = limit.Take("192.0.2.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limit.Take("192.0.2.1"));
  EXPECT_TRUE(limit.Take("192.0.2.2")) << "another address has its own share";
  a1.reset();
  auto a3 = limit.Take("192.0.2.1");
  EXPECT_TRUE(a3) << "a dropped slot is free again";
  EXPECT_FALSE(limit.Take("192.0.2.1"));
}

TEST(AddressLimit, ZeroMeansNoCapAndSlotsMayOutliveTheLimit) {
  std::vector<AddressLimit::Slot> held;
  {
    AddressLimit none(0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(none.Take("192.0.2.1"));
    AddressLimit one(1);
    held.push_back(*one.Take("192.0.2.1"));
  }
  held.clear();  // frees into a limit already gone
}

}  // namespace
}  // namespace qv::net
