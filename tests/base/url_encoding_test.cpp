#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/query.h"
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

TEST(SplitHostPort, BracketsAndMissingPorts) {
  const struct {
    const char* address;
    const char* host;
    const char* port;
  } good[] = {
      {"127.0.0.1:7900", "127.0.0.1", "7900"}, {"[::1]:80", "::1", "80"}, {":7900", "", "7900"},
      {"relay.example:", "relay.example", ""},
  };
  for (const auto& c : good) {
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split) << c.address;
    EXPECT_EQ(*split, (std::pair<std::string, std::string>{c.host, c.port})) << c.address;
  }
  for (const char* bad : {"127.0.0.1", "[::1]", "[::1]80", ""}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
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

TEST(ParseJson, RefusesDeepNestingBeforeParsing) {
  constexpr std::size_t kJsonMaxDepth = 64;
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(ParseJson(nested(kJsonMaxDepth, "[", "]")));
  // Brackets inside strings and escaped quotes are text, not nesting.
  std::string quoted = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  EXPECT_TRUE(ParseJson(quoted)) << quoted.substr(0, 20);
  // A megabyte of brackets would take the parser hundreds of megabytes and
  // deep recursion; it is refused at once.
  for (std::string text : {nested(kJsonMaxDepth + 1, "[", "]"), std::string(1 << 20, '['),
                           nested(200000, "{\"k\":[", "]}")}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JSON nested deeper than 64 levels");
  }
}

TEST(ReadField, ReadsKnownTypesAndNamesTheWrongOnes) {
  Json obj = ParseJson(R"({"s":"x","b":true,"d":1.5,"i":-7,"u":4294967295,"k":65535,"l":["a","b"],"n":null,
                           "big":2147483648,"neg":-1,"frac":2.5})")
                 .value();
  std::string s = "keep";
  bool b = false;
  double d = 0;
  int32_t i = 0;
  uint32_t u = 0;
  uint16_t k = 0;
  std::vector<std::string> l;
  for (auto r : {ReadField(obj, "s", s), ReadField(obj, "b", b), ReadField(obj, "d", d), ReadField(obj, "i", i),
                 ReadField(obj, "u", u), ReadField(obj, "k", k), ReadField(obj, "l", l)}) {
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(k, 65535);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));

  // Absent and null members leave the value alone.
  std::string untouched = "keep";
  EXPECT_TRUE(ReadField(obj, "n", untouched));
  EXPECT_TRUE(ReadField(obj, "missing", untouched));
  EXPECT_EQ(untouched, "keep");

  struct Case {
    Result<void> got;
    const char* want;
  } cases[] = {
      {ReadField(obj, "i", s), "i is not a string"},
      {ReadField(obj, "s", b), "s is not a boolean"},
      {ReadField(obj, "s", d), "s is not a number"},
      {ReadField(obj, "big", i), "big is not a 32-bit integer"},
      {ReadField(obj, "frac", i), "frac is not a 32-bit integer"},
      {ReadField(obj, "neg", u), "neg is not a 32-bit unsigned integer"},
      {ReadField(obj, "u", k), "u is not a 16-bit unsigned integer"},
      {ReadField(obj, "s", l), "s is not a list of strings"},
      {ReadField(obj, "d", l), "d is not a list of strings"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(Query, FirstValuesDecodeAndEscapesRoundTrip) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},  // the first one
      {"code=x%2By+z&state=s", "code", "x+y z"},
      {"a&b=1", "a", ""},
      {"a=", "a", ""},
      {"ab=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"a=%zz%4", "a", "%zz%4"},  // broken escapes stay as they are
      {"st%61te=q", "state", "q"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
  const std::string odd = "a b&c=d/é~";
  const std::string encoded = EncodeQuery({{"k", odd}, {"x y", "1"}});
  EXPECT_EQ(encoded, "k=a%20b%26c%3Dd%2F%C3%A9~&x%20y=1");
  EXPECT_EQ(QueryValue(encoded, "k"), odd);
  EXPECT_EQ(QueryValue(encoded, "x y"), "1");
}

TEST(RandomDigitsTest, MakesDigitsOnly) {
  auto made = RandomDigits(4000);
  ASSERT_TRUE(made);
  const std::string& digits = *made;
  ASSERT_EQ(digits.size(), 4000u);
  int counts[10] = {};
  for (char c : digits) {
    ASSERT_TRUE(c >= '0' && c <= '9') << c;
    ++counts[c - '0'];
  }
  // Each digit about 400 times; a sampling bias towards low digits would show.
  for (int n : counts) EXPECT_GT(n, 250);
  EXPECT_NE(RandomDigits(8).value(), RandomDigits(8).value());
}

}  // namespace
}  // namespace qv
