#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/one_shot.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "net_fixture.h"
#include "tunnel_fixture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::KeyPair;
using testing::ServingServer;
using testing::SilentServer;
using testing::TestCa;
using testing::TlsFront;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Port(uint16_t port) { return std::to_string(port); }

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A plain backend with the routes the client tests need, and a CA.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = backend_.server();
    s.HandleWebSocket("/echo", [](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      for (;;) {
        auto msg = (*conn)->Read();
        if (!msg || !(*conn)->Send(msg->kind, Bytes(msg->data))) return;
      }
    });
    // Answers "N" with a binary message of N bytes.
    s.HandleWebSocket("/sized", [](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      for (;;) {
        auto msg = (*conn)->Read();
        if (!msg || !(*conn)->SendBinary(Bytes(std::string(std::stoul(msg->data), 'q')))) return;
      }
    });
    // Answers with the address the connection came from.
    s.HandleWebSocket("/whoami", [](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (conn) (void)(*conn)->SendText((*conn)->RemoteAddress());
    });
    backend_.Start();
  }

  std::string BackendUrl(const std::string& path) { return backend_.Url("ws", path); }

  ServingServer backend_;
  TestCa ca_{"quvela test ca"};
  TestCa stranger_{"unknown ca"};
};

void ExpectEcho(Connection& conn) {
  ASSERT_TRUE(conn.SendText("远程 hello"));
  auto got = conn.Read();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "远程 hello");
}

TEST_F(ClientTest, WssVerifiesAgainstAddedCa) {
  TlsFront front(ca_.Issue("DNS:localhost,IP:127.0.0.1"), backend_.server().Port());
  DialOptions options;
  options.extra_root_certificates = ca_.cert_pem();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto conn = Dial(Context::Background(), "wss://" + host + ":" + Port(front.port()) + "/echo", options);
    ASSERT_TRUE(conn) << conn.error().message();
    ExpectEcho(**conn);
  }
  EXPECT_EQ(front.server_name(), "localhost");
}

TEST_F(ClientTest, WssRefusesCertificatesItCannotTrust) {
  struct Case {
    const char* name;
    KeyPair identity;
    std::string host;
    bool add_ca;
    std::string reason;
  } cases[] = {
      {"unknown issuer", stranger_.Issue("DNS:localhost"), "localhost", true, "unable to get local issuer certificate"},
      {"system store only", ca_.Issue("DNS:localhost"), "localhost", false, "unable to get local issuer certificate"},
      {"other name", ca_.Issue("DNS:relay.test"), "localhost", true, "hostname mismatch"},
      {"other address", ca_.Issue("IP:127.0.0.2"), "127.0.0.1", true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    TlsFront front(c.identity, backend_.server().Port());
    DialOptions options;
    if (c.add_ca) options.extra_root_certificates = ca_.cert_pem();
    const std::string url = "wss://" + c.host + ":" + Port(front.port()) + "/echo";
    auto conn = Dial(Context::Background(), url, options);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().message(), "dial " + url + ": tls: certificate verify failed: " + c.reason) << c.name;
  }
}

TEST_F(ClientTest, BadExtraCertificatesAreAnError) {
  DialOptions options;
  options.extra_root_certificates = "not a certificate";
  auto conn = Dial(Context::Background(), "wss://127.0.0.1:1/x", options);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("tls: extra root certificates"), std::string::npos) << conn.error().message();
}

TEST_F(ClientTest, DialsThroughConnectProxy) {
  TlsFront front(ca_.Issue("DNS:localhost"), backend_.server().Port());
  struct Case {
    const char* name;
    std::string required;  // the proxy's expected Proxy-Authorization
    std::string credentials;
    std::string url;
    std::string error;
  } cases[] = {
      {"ws, open proxy", "", "", BackendUrl("/echo"), ""},
      {"wss, open proxy", "", "", "wss://localhost:" + Port(front.port()) + "/echo", ""},
      {"ws, credentials", "Basic dXNlcjpwQHNz", "user:p%40ss@", BackendUrl("/echo"), ""},
      {"ws, no credentials", "Basic dXNlcjpwQHNz", "", BackendUrl("/echo"), "proxy CONNECT refused: 407"},
      {"wss, wrong credentials", "Basic dXNlcjpwQHNz", "user:nope@", "wss://localhost:" + Port(front.port()) + "/echo",
       "proxy CONNECT refused: 407"},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy(c.required);
    const std::string proxy_url = "http://" + c.credentials + "127.0.0.1:" + Port(proxy.port());
    ScopedEnv env({{"http_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url}});
    DialOptions options;
    options.extra_root_certificates = ca_.cert_pem();
    auto conn = Dial(Context::Background(), c.url, options);
    EXPECT_EQ(proxy.connections(), 1) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().message(), "dial " + c.url + ": " + c.error) << c.name;
      EXPECT_EQ(conn.error().message().find("p%40ss"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    ExpectEcho(**conn);
    EXPECT_TRUE(proxy.last_request().starts_with("CONNECT ")) << proxy.last_request();
    EXPECT_EQ(proxy.last_authorization(), c.required) << c.name;
  }
}

TEST_F(ClientTest, NoProxyBypassesTheProxy) {
  ConnectProxy proxy;
  ScopedEnv env({{"http_proxy", "127.0.0.1:" + Port(proxy.port())}, {"NO_PROXY", "localhost,127.0.0.0/8"}});
  auto conn = Dial(Context::Background(), BackendUrl("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectEcho(**conn);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(ClientTest, ReadLimitAllowsExactlyTheLimit) {
  DialOptions options;
  options.connection.read_message_max = 131072;
  auto conn = Dial(Context::Background(), BackendUrl("/sized"), options);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->SendText("131072"));
  auto fits = (*conn)->Read();
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->data.size(), 131072u);
  ASSERT_TRUE((*conn)->SendText("131073"));
  auto too_big = (*conn)->Read();
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "websocket read: message too big (limit 131072 bytes)");
}

// Ending the context, or the handshake deadline, ends a dial whose server
// accepted the connection and never answers.
TEST_F(ClientTest, UnansweredHandshakeEndsOnCancelOrDeadline) {
  for (const std::string scheme : {"ws", "wss"}) {
    SilentServer silent;
    const std::string url = scheme + "://127.0.0.1:" + Port(silent.port()) + "/ws/agent";
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto dial = std::async(std::launch::async, [&, ctx = ctx] { return Dial(ctx, url); });
    ASSERT_TRUE(silent.received.WaitFor(10s)) << scheme;
    ASSERT_EQ(dial.wait_for(100ms), std::future_status::timeout) << scheme;
    cancel();
    ASSERT_EQ(dial.wait_for(5s), std::future_status::ready) << scheme;
    auto got = dial.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
    EXPECT_EQ(got.error().message(), "dial " + url + ": context canceled");

    DialOptions options;
    options.handshake_timeout = 300ms;
    auto timed = Dial(Context::Background(), url, options);
    ASSERT_FALSE(timed);
    EXPECT_TRUE(timed.error().Is(kHandshakeTimeout)) << timed.error().message();
    EXPECT_EQ(timed.error().message(), "dial " + url + ": handshake timed out");
  }
}

TEST_F(ClientTest, CancelDuringNameLookupReturnsAtOnce) {
  OneShot started;
  OneShot release;
  DialOptions options;
  options.lookup = [=](const std::string&) -> Result<std::vector<std::string>> {
    started.Fire();
    release.WaitFor(30s);
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto dial =
      std::async(std::launch::async, [&, ctx = ctx] { return Dial(ctx, "ws://relay.test:9/ws/agent", options); });
  ASSERT_TRUE(started.WaitFor(10s));
  cancel();
  // The lookup is still blocked; the dial must not wait for it.
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(release.Fired());
  auto got = dial.get();
  release.Fire();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
}

TEST_F(ClientTest, LooksUpNamesThroughTheResolver) {
  DialOptions options;
  options.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "relay.test") return std::vector<std::string>{"127.0.0.1"};
    return Fail("no such host");
  };
  auto conn = Dial(Context::Background(), "ws://relay.test:" + Port(backend_.server().Port()) + "/echo", options);
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectEcho(**conn);
  auto missing = Dial(Context::Background(), "ws://other.test:1/echo", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dial ws://other.test:1/echo: lookup other.test: no such host");
}

TEST_F(ClientTest, ConnectsFromTheSourceAddressGiven) {
  DialOptions options;
  options.source_address = "127.0.0.2";
  auto conn = Dial(Context::Background(), BackendUrl("/whoami"), options);
  ASSERT_TRUE(conn) << conn.error().message();
  auto got = (*conn)->Read();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->data.starts_with("127.0.0.2:")) << got->data;

  options.source_address = "not an address";
  auto bad = Dial(Context::Background(), BackendUrl("/whoami"), options);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("source address \"not an address\""), std::string::npos)
      << bad.error().message();
}

TEST(DialUrlTest, RefusesUrlsItCannotDial) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:1/x", "dial http://127.0.0.1:1/x: unsupported scheme \"http\""},
      {"ws:///x", "dial ws:///x: missing host"},
      {"wss://user:secret@127.0.0.1:1/x", "dial wss://127.0.0.1:1/x: user information in the URL is not supported"},
  };
  for (const auto& c : cases) {
    auto got = Dial(Context::Background(), c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto dead = Dial(Context::Background(), "ws://127.0.0.1:1/x");
  ASSERT_FALSE(dead);
  EXPECT_NE(dead.error().message().find("dial ws://127.0.0.1:1/x: connect 127.0.0.1:1: "), std::string::npos)
      << dead.error().message();
}

}  // namespace
}  // namespace qv::net
