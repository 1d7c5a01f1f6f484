#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::net {
namespace {

TEST(ProxyTest, NoProxyRules) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool bypass;
  } cases[] = {
      {"*", "relay.example.org", true},
      {" * ", "10.0.0.1", true},
      {"example.org", "example.org", true},
      {"example.org", "relay.example.org", true},
      {".example.org", "relay.example.org", true},
      {".example.org", "example.org", true},
      {"example.org", "badexample.org", false},
      {"example.org", "example.org.evil.net", false},
      {"EXAMPLE.org", "Relay.Example.ORG.", true},
      {"a.test, example.org ,b.test", "x.example.org", true},
      {"a.test,,b.test", "example.org", false},
      {"localhost,*.x", "relay.x", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.200", true},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"", "example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host), c.bypass) << c.no_proxy << " / " << c.host;
  }
}

TEST(ProxyTest, ChoosesVariablesAsCurlDoes) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tls;
    std::string want;  // Address() and authorization, or "" for no proxy
  } cases[] = {
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, true, "a:1"},
      {{{"HTTPS_PROXY", "http://b:2"}}, true, "b:2"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}}, true, "b:2"},
      {{{"http_proxy", "http://a:1"}}, true, ""},
      {{{"http_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}}, false, "a:1"},
      {{{"HTTP_PROXY", "b:2"}}, false, "b:2"},
      {{{"https_proxy", "a:1"}}, false, ""},
      {{{"http_proxy", "proxy.lan"}}, false, "proxy.lan:1080"},
      {{{"http_proxy", "http://[::1]:3128/"}}, false, "[::1]:3128"},
      {{{"http_proxy", "http://user:pa%3Ass@p:8"}}, false, "p:8 Basic dXNlcjpwYTpzcw=="},
      {{{"http_proxy", "http://user@p:8"}}, false, "p:8 Basic dXNlcjo="},
      {{{"http_proxy", "p:8"}, {"no_proxy", "relay.example.org"}}, false, ""},
      {{{"http_proxy", "p:8"}, {"NO_PROXY", "*"}}, false, ""},
      {{{"http_proxy", "p:8"}, {"no_proxy", "other.org"}, {"NO_PROXY", "*"}}, false, "p:8"},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = ProxyFromEnvironment(c.tls, "relay.example.org", getenv);
    ASSERT_TRUE(got) << c.want << ": " << got.error().message();
    std::string text;
    if (*got) text = (*got)->Address() + ((*got)->authorization.empty() ? "" : " " + (*got)->authorization);
    EXPECT_EQ(text, c.want);
  }
}

TEST(ProxyTest, RefusesProxiesItCannotUse) {
  for (const char* setting : {"socks5://p:1080", "https://p:443", "http://", "http://user:secret@"}) {
    auto getenv = [&](const char* name) -> const char* {
      return std::string(name) == "http_proxy" ? setting : nullptr;
    };
    auto got = ProxyFromEnvironment(false, "relay.example.org", getenv);
    ASSERT_FALSE(got) << setting;
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace qv::net
