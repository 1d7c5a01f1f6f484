#include "protocol/service_url.h"

#include <gtest/gtest.h>

#include "protocol/relay_messages.h"

namespace qv::protocol {
namespace {

TEST(UrlTest, ServerKeyToWebSocketUrl) {
  struct Case {
    std::string key;
    std::string_view path;
    std::string want;
  } cases[] = {
      {"https://relay.example.org", kAgentPath, "wss://relay.example.org/ws/agent"},
      {"http://relay.example.org", kViewerPath, "ws://relay.example.org/ws/viewer"},
      {"https://relay.example.org:8443/base/path?x=1&y=2#frag", kAgentPath, "wss://relay.example.org:8443/ws/agent"},
      {"HTTPS://relay.example.org/", kAgentPath, "wss://relay.example.org/ws/agent"},
      {"https://user:p%40ss@relay.example.org:8443/p", kViewerPath,
       "wss://user:p%40ss@relay.example.org:8443/ws/viewer"},
      {"http://[::1]:8080/x", kAgentPath, "ws://[::1]:8080/ws/agent"},
      {"ws://127.0.0.1:9000", kAgentPath, "ws://127.0.0.1:9000/ws/agent"},
      {"wss://relay.example.org?q", kAgentPath, "wss://relay.example.org/ws/agent"},
      {"ftp://relay.example.org/files", kAgentPath, "ftp://relay.example.org/ws/agent"},
  };
  for (const auto& c : cases) {
    auto got = WebSocketUrl(c.key, c.path);
    ASSERT_TRUE(got) << c.key << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.key;
  }
  for (const char* bad : {"relay.example.org", "https://", "https:///path", "", "http://a b"}) {
    EXPECT_FALSE(WebSocketUrl(bad, kAgentPath)) << bad;
  }
}

}  // namespace
}  // namespace qv::protocol
