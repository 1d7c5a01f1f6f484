#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "net/websocket.h"
#include "net_fixture.h"
#include "tunnel_fixture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::KeyPair;
using testing::ServingServer;
using testing::TestCa;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Echo routes of both kinds, the event one keeping each connection until it
// has ended.
void AddEchoRoutes(HttpServer& server) {
  server.HandleWebSocketEvents("/events", [](WebSocketUpgrade& up) {
    auto conn = up.Accept();
    if (!conn) return;
    std::weak_ptr<EventConnection> weak = *conn;
    (*conn)->Start({
        .on_message =
            [weak](Message m) {
              if (auto c = weak.lock()) c->SendText(std::move(m.data));
            },
        .on_close = [keep = *conn](const Error&) {},
    });
  });
  server.HandleWebSocket("/blocking", [](WebSocketRequest& req) {
    auto conn = req.Accept();
    if (!conn) return;
    for (;;) {
      auto m = (*conn)->Read();
      if (!m || !(*conn)->Send(m->kind, Bytes(m->data))) return;
    }
  });
}

Result<std::shared_ptr<Connection>> DialTls(uint16_t port, const std::string& path, const std::string& ca) {
  DialOptions options;
  options.extra_root_certificates = ca;
  return Dial(Context::Background(), "wss://localhost:" + std::to_string(port) + path, options);
}

void ExpectEcho(Connection& conn, const std::string& text) {
  ASSERT_TRUE(conn.SendText(text));
  auto got = conn.Read();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, text);
}

TEST(TlsServerTest, ServesWssAndReloadsTheCertificate) {
  TestCa old_ca("old test ca");
  TestCa new_ca("new test ca");
  ServingServer served;
  const KeyPair first = old_ca.Issue("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(served.server().UseCertificate(first.cert_pem, first.key_pem));
  AddEchoRoutes(served.server());
  served.Start();
  const uint16_t port = served.server().Port();

  auto before = DialTls(port, "/events", old_ca.cert_pem());
  ASSERT_TRUE(before) << before.error().message();
  ExpectEcho(**before, "远程 before");
  auto blocking = DialTls(port, "/blocking", old_ca.cert_pem());
  ASSERT_TRUE(blocking) << blocking.error().message();
  ExpectEcho(**blocking, "blocking");

  const KeyPair second = new_ca.Issue("DNS:localhost");
  ASSERT_TRUE(served.server().UseCertificate(second.cert_pem, second.key_pem));
  auto stale = DialTls(port, "/events", old_ca.cert_pem());
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << stale.error().message();
  auto after = DialTls(port, "/events", new_ca.cert_pem());
  ASSERT_TRUE(after) << after.error().message();
  ExpectEcho(**after, "after");
  // Connections made before the reload keep going.
  ExpectEcho(**before, "still");
}

TEST(TlsServerTest, BadCertificatesAreRefusedAndTheOldOnesStay) {
  TestCa ca("test ca");
  const KeyPair good = ca.Issue("DNS:localhost");
  const KeyPair other = ca.Issue("DNS:localhost");
  ServingServer served;
  ASSERT_TRUE(served.server().UseCertificate(good.cert_pem, good.key_pem));
  AddEchoRoutes(served.server());
  served.Start();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  } cases[] = {
      {"not pem", "not a certificate", good.key_pem, "tls: certificate: "},
      {"no key", good.cert_pem, "", "tls: private key: "},
      {"another key", good.cert_pem, other.key_pem, "tls: private key: "},
  };
  for (const auto& c : cases) {
    auto used = served.server().UseCertificate(c.cert, c.key);
    ASSERT_FALSE(used) << c.name;
    EXPECT_TRUE(used.error().message().starts_with(c.error)) << c.name << ": " << used.error().message();
  }
  auto conn = DialTls(served.server().Port(), "/events", ca.cert_pem());
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectEcho(**conn, "kept");
}

TEST(ConnectionLimitTest, ConnectionsPerAddressAreCapped) {
  HttpServer::Options options;
  options.max_connections_per_address = 2;
  ServingServer served(options);
  AddEchoRoutes(served.server());
  served.Start();
  const std::string url = served.Url("ws", "/events");
  auto first = Dial(Context::Background(), url);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Dial(Context::Background(), url);
  ASSERT_TRUE(second) << second.error().message();
  DialOptions quick;
  quick.handshake_timeout = 10s;
  EXPECT_FALSE(Dial(Context::Background(), url, quick));
  ExpectEcho(**first, "first");

  // Once a connection has ended, its place is free again.
  (*first)->Close();
  ASSERT_FALSE((*first)->Read());
  std::optional<std::shared_ptr<Connection>> third;
  for (const auto until = Clock::now() + 10s; !third && Clock::now() < until;) {
    if (auto conn = Dial(Context::Background(), url, quick)) {
      third = *conn;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(third) << "the ended connection's place was not given back";
  ExpectEcho(**third, "third");
  ExpectEcho(**second, "second");
}

}  // namespace
}  // namespace qv::net
