/*
 * Checks the per-address connection cap and the two helpers that decide what it counts. LimitKey
 * turns an address into the key that shares are kept under, and ClientAddress picks which address
 * a request counts as. A slot from Take holds one share until it is destroyed.
 */
#include "net/address_limit.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/http_server.h"

namespace qv::net {
namespace {

TEST(AddressLimit, CapsEachAddressAndFreesOnRelease) {
  // Each key may hold two slots at once.
  AddressLimit limit(2);
  auto a1 = limit.Take("192.0.2.1");
  auto a2 = limit.Take("192.0.2.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limit.Take("192.0.2.1"));
  EXPECT_TRUE(limit.Take("192.0.2.2")) << "another address has its own share";
  // Resetting the optional destroys the slot and gives its share back.
  a1.reset();
  auto a3 = limit.Take("192.0.2.1");
  EXPECT_TRUE(a3) << "a dropped slot is free again";
  EXPECT_FALSE(limit.Take("192.0.2.1"));
}

TEST(AddressLimit, ZeroMeansNoCapAndSlotsMayOutliveTheLimit) {
  std::vector<AddressLimit::Slot> held;
  {
    // A limit of 0 never refuses.
    AddressLimit none(0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(none.Take("192.0.2.1"));
    AddressLimit one(1);
    // The slot is moved out of the optional so that it outlives `one`.
    held.push_back(*one.Take("192.0.2.1"));
  }
  held.clear();  // frees into a limit already gone
}

TEST(AddressLimit, IPv6AddressesShareTheLimitOfTheirSlash64) {
  AddressLimit limit(1);
  auto first = limit.Take("2001:db8:1:2::1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(limit.Take("2001:db8:1:2:ffff::9")) << "same /64";
  EXPECT_TRUE(limit.Take("2001:db8:1:3::1")) << "the next /64";
}

TEST(LimitKey, IsTheIPv4AddressOrTheIPv6Slash64) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:DB8:0001:0002::7", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  // IPv4-mapped IPv6 counts as plain IPv4, and other IPv6 keys are the /64 prefix, lower-cased
  // with zero groups compressed. Text that is not an address, even empty text, is its own key.
  for (const auto& c : cases) EXPECT_EQ(LimitKey(c.address), c.key) << c.address;
}

// Only the final entry of the last header line is used, since that is what the proxy itself
// appended; anything earlier came from the client. With no usable final entry, or when the peer is
// not the proxy, the peer's host counts, with its port and IPv6 brackets removed.
TEST(ClientAddress, OnlyTheTrustedProxysOwnLastEntryCounts) {
  const struct {
    const char* name;
    std::string remote;
    std::string trusted_proxy;
    std::vector<std::string> forwarded;  // one X-Forwarded-For line each
    std::string client;
  } cases[] = {
      {"no proxy set", "192.0.2.1:4000", "", {"198.51.100.1"}, "192.0.2.1"},
      {"not from the proxy", "192.0.2.1:4000", "127.0.0.1", {"198.51.100.1"}, "192.0.2.1"},
      {"from the proxy", "127.0.0.1:4000", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"spoofed entries before", "127.0.0.1:4000", "127.0.0.1", {"10.9.9.9, 203.0.113.5 ,198.51.100.1"},
       "198.51.100.1"},
      {"the client's line first", "127.0.0.1:4000", "127.0.0.1", {"10.9.9.9", "198.51.100.1"}, "198.51.100.1"},
      {"the proxy appended to it", "127.0.0.1:4000", "127.0.0.1", {"10.9.9.9", "203.0.113.5, 198.51.100.1"},
       "198.51.100.1"},
      {"no header", "127.0.0.1:4000", "127.0.0.1", {}, "127.0.0.1"},
      {"no address", "127.0.0.1:4000", "127.0.0.1", {"10.9.9.9, unknown"}, "127.0.0.1"},
      {"empty last entry", "127.0.0.1:4000", "127.0.0.1", {"10.9.9.9,"}, "127.0.0.1"},
      {"IPv6 proxy and client", "[::1]:4000", "::1", {"2001:db8::5"}, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.remote_address = c.remote;
    request.headers.emplace_back("Host", "relay.example");
    for (const auto& line : c.forwarded) request.headers.emplace_back("x-forwarded-for", line);
    EXPECT_EQ(ClientAddress(request, c.trusted_proxy), c.client) << c.name;
  }
}

}  // namespace
}  // namespace qv::net
