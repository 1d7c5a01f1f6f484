#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/url.h"

namespace qv {
namespace {

TEST(ParseUrl, SplitsStrictly) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    bool userinfo;
    const char* hostport;
  } cases[] = {
      {"WSS://Relay.Lan:443/any/path?x=1#f", "WSS", "Relay.Lan", "443", false, "Relay.Lan:443"},
      {"https://", "https", "", "", false, ""},
      {"https:///path", "https", "", "", false, ""},
      {"https://:443", "https", "", "443", false, ":443"},
      {"https://user:pw@host", "https", "host", "", true, "host"},
      {"relay.lan", "", "", "", false, ""},
      {"http://[::1]:8080/", "http", "::1", "8080", false, "[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->has_userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u->HostPort(), c.hostport) << c.in;
  }
  auto u = ParseUrl("https://h/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_FALSE(ParseUrl("http://a b"));
  EXPECT_FALSE(ParseUrl("::"));
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00"}) {
    auto enc = Base64Encode(AsBytes(s));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(Base64Encode(AsBytes("ab")), "YWI=");
  for (const char* bad : {"YWI", "YW I=", "YWI*", "Y===", "=YWI", " YWI=", "YWI=\n"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Hex, RoundTrips) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), b);
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode("abc"));
}

TEST(ParseJson, ReportsErrorsAsValues) {
  EXPECT_EQ(ParseJson(R"({"a":1})").value()["a"], 1);
  auto bad = ParseJson("{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace qv
