/*
 * Exercises the WebSocket client and server against a live ServingServer. WebSocketTest registers
 * three routes in SetUp and dials them by path: an echo with a 16384-byte read limit, a refusal,
 * and a holder that blocks in Read. ReaderEnd carries the echo reader's final error from the
 * server's handler thread to the test thread. The WebSocketEndsTest cases use Pair instead, which
 * builds its own server for each End. That way closing, write deadlines and idle limits are each
 * checked from both sides, plain and over TLS.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/one_shot.h"
#include "net/http_server.h"
#include "net_fixture.h"
#include "tunnel_fixture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::KeyPair;
using testing::ServingServer;
using testing::TestCa;

// Views the string's bytes without copying, so the span is valid only while `s` lives unchanged;
// every use here passes it straight into a send.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How the first server-side reader of a route ended.
class ReaderEnd {
 public:
  // Only the first error is kept, and later calls return without notifying; the notify comes after
  // the lock is released so woken waiters don't block on mu_.
  void Set(Error e) {
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = std::move(e);
    }
    cv_.notify_all();
  }
  // Returns nullopt if no Set arrived within `limit`, so callers must check the result before
  // dereferencing it.
  std::optional<Error> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return error_.has_value(); });
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> error_;
};

// One server with a route per behaviour under test. The echo route reports
// how its reader ended.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = served_.server();
    s.HandleWebSocket("/echo", [this](WebSocketRequest& req) {
      AcceptOptions opt;
      // With this limit a message of exactly 16384 bytes is echoed (last EchoesTextAndBinary
      // case), and a message of 16385 bytes makes the server fail its read.
      opt.connection.read_message_max = 16384;
      auto conn = req.Accept(opt);
      if (!conn) return;
      for (;;) {
        auto msg = (*conn)->Read();
        if (!msg) {
          echo_end_.Set(msg.error());
          return;
        }
        // A failed echo ends the handler without touching echo_end_, so only read failures are
        // reported to the test.
        if (!(*conn)->Send(msg->kind, Bytes(msg->data))) return;
      }
    });
    s.HandleWebSocket("/refuse", [](WebSocketRequest& req) {
      req.Refuse({409, "text/plain; charset=utf-8", "another controller is connected\n"});
    });
    // Accepts and then blocks in a single Read, keeping the connection open until something else
    // closes it; the stop test relies on this.
    s.HandleWebSocket("/hold", [](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      (void)(*conn)->Read();
    });
    served_.Start();
  }

  // The result is discarded because StoppingTheServerClosesItsConnections has already stopped the
  // server before this runs.
  void TearDown() override { (void)served_.Stop(); }

  Result<std::shared_ptr<Connection>> DialPath(const std::string& path, DialOptions opt = {}) {
    return Dial(Context::Background(), served_.Url("ws", path), opt);
  }

  ServingServer served_;
  ReaderEnd echo_end_;
};

TEST_F(WebSocketTest, EchoesTextAndBinary) {
  auto conn = DialPath("/echo");
  ASSERT_TRUE(conn) << conn.error().message();
  // The embedded zero bytes check that binary payloads are not cut short at a NUL.
  std::string binary = {'\0', '\xff', 'Q', 'V', 'D', '2', '\0'};
  struct Case {
    MessageKind kind;
    std::string data;
  } cases[] = {
      {MessageKind::kText, "{\"type\":\"latency-ping\",\"seq\":1}"},
      {MessageKind::kText, "远程桌面"},
      {MessageKind::kBinary, binary},
      {MessageKind::kText, ""},
      {MessageKind::kBinary, std::string(16384, 'x')},
  };
  // The cases are JSON text, multibyte UTF-8, zero bytes, an empty message and one exactly at the
  // echo route's limit; each is sent and read back before the next, so replies can't be confused.
  for (const auto& c : cases) {
    ASSERT_TRUE((*conn)->Send(c.kind, Bytes(c.data)));
    auto got = (*conn)->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->data, c.data);
  }
}

TEST_F(WebSocketTest, MessageOverReadLimitClosesWith1009) {
  auto conn = DialPath("/echo");
  ASSERT_TRUE(conn);
  // One byte over the echo route's limit. The server fails its read and closes with 1009, the
  // WebSocket code for a message too big.
  ASSERT_TRUE((*conn)->SendText(std::string(16385, 'x')));
  auto got = (*conn)->Read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClosed)) << got.error().message();
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1009)) << got.error().message();
  // The server-side error is produced on the handler's thread, so it is awaited with a bound
  // rather than read directly.
  auto server_end = echo_end_.Wait(5s);
  ASSERT_TRUE(server_end);
  EXPECT_NE(server_end->message().find("message too big"), std::string::npos) << server_end->message();
}

TEST_F(WebSocketTest, RefusalCarriesStatusAndBody) {
  auto conn = DialPath("/refuse");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("status 409: another controller is connected"), std::string::npos)
      << conn.error().message();
}

TEST_F(WebSocketTest, OriginMustMatchHost) {
  const std::string host = served_.server().Address();
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {
      {"", true},
      {"http://" + host, true},
      {"HTTP://" + host, true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"not a url", false},
  };
  // An empty origin sends no Origin header and is accepted; otherwise the scheme matches
  // case-insensitively, and a foreign host, another port or an unparsable value is refused.
  for (const auto& c : cases) {
    DialOptions opt;
    if (!c.origin.empty()) opt.headers.emplace_back("Origin", c.origin);
    auto conn = DialPath("/echo", opt);
    EXPECT_EQ(conn.has_value(), c.accepted) << c.origin;
    // Only checked when the dial both should fail and did; an unexpected success has already been
    // reported by the line above.
    if (!c.accepted && !conn) {
      EXPECT_NE(conn.error().message().find("status 403"), std::string::npos) << conn.error().message();
    }
  }
}

TEST_F(WebSocketTest, StoppingTheServerClosesItsConnections) {
  auto conn = DialPath("/hold");
  ASSERT_TRUE(conn);
  // Read runs on its own thread because it blocks until the server's Stop closes the connection.
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  EXPECT_TRUE(served_.Stop());
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  // 1001 is the WebSocket going-away code, so the close came from the stopping server and not from
  // the handler, which only reads.
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1001));
}

// One end of a connection between our own client and server, plain or over
// TLS. Closing, the write deadline and the idle limit live beneath both ends
// of both kinds, so each behaviour is checked at all four.
struct End {
  bool server;
  bool tls;
};
// Every combination of side and transport: client plain, client tls, server plain, server tls.
constexpr End kEnds[] = {{false, false}, {false, true}, {true, false}, {true, true}};

// Trace label; for example {true, true} gives "server over tls".
std::string Describe(const End& end) {
  return std::string(end.server ? "server" : "client") + (end.tls ? " over tls" : " plain");
}

// A connection seen from `end`: `subject` is that end's Connection, made with
// `options`, and `peer` the other end's, with defaults. The server's handler
// holds its side until the pair is destroyed.
class Pair {
 public:
  Pair(const End& end, const ConnectionOptions& options) {
    if (end.tls) {
      const KeyPair identity = ca_.Issue("DNS:localhost");
      auto used = served_.server().UseCertificate(identity.cert_pem, identity.key_pem);
      EXPECT_TRUE(used) << used.error().message();
    }
    // The handler applies `options` only when the server side is under test. It publishes its
    // connection under mu_, then blocks for up to 60 s on release so that its side stays open
    // while the test runs.
    served_.server().HandleWebSocket("/pair", [this, end, options, release = release_](WebSocketRequest& req) {
      AcceptOptions accept;
      if (end.server) accept.connection = options;
      auto conn = req.Accept(accept);
      if (!conn) return;
      {
        std::lock_guard lock(mu_);
        accepted_ = *conn;
      }
      cv_.notify_all();
      release.WaitFor(60s);
    });
    served_.Start();
    DialOptions dial;
    // The dialling side gets `options` only when it is the subject; the other end keeps the
    // defaults.
    if (!end.server) dial.connection = options;
    if (end.tls) dial.extra_root_certificates = ca_.cert_pem();
    const std::string url = std::string(end.tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                            std::to_string(served_.server().Port()) + "/pair";
    auto dialled = Dial(Context::Background(), url, dial);
    EXPECT_TRUE(dialled) << dialled.error().message();
    if (!dialled) return;
    std::unique_lock lock(mu_);
    // If the handler doesn't publish within 10 s, accepted_ stays null, so either subject or peer
    // is null and ok() reports false.
    cv_.wait_for(lock, 10s, [&] { return accepted_ != nullptr; });
    EXPECT_NE(accepted_, nullptr) << "the server never accepted";
    subject = end.server ? accepted_ : *dialled;
    peer = end.server ? *dialled : accepted_;
  }
  ~Pair() {
    // Fires release first so the handler can return, then drops every reference to both
    // connections.
    release_.Fire();
    subject.reset();
    peer.reset();
    std::lock_guard lock(mu_);
    accepted_.reset();
  }
  bool ok() const { return subject && peer; }

  std::shared_ptr<Connection> subject, peer;

 private:
  TestCa ca_{"quvela test ca"};
  OneShot release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Connection> accepted_;
  // Declared last, so it is destroyed before mu_, cv_ and accepted_, which its handler uses.
  ServingServer served_;
};

TEST(WebSocketEndsTest, CloseFromAnotherThreadEndsPendingRead) {
  for (const End& end : kEnds) {
    SCOPED_TRACE(Describe(end));
    Pair pair(end, {});
    ASSERT_TRUE(pair.ok());
    auto peer_reader = std::async(std::launch::async, [&] { return pair.peer->Read(); });
    auto reader = std::async(std::launch::async, [&] { return pair.subject->Read(); });
    // A 100 ms timeout shows the read is really pending before Close is called.
    ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    // Close runs on a separate thread that is joined at once, so the pending Read is ended from a
    // thread other than its own.
    std::thread([&] { pair.subject->Close(); }).join();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kClosed)) << got.error().message();
    // The peer answered the close frame, so the read ended with the
    // handshake rather than with the deadline that stands in for an answer.
    EXPECT_EQ(pair.subject->PeerCloseCode(), std::optional<uint16_t>(1000));
    ASSERT_EQ(peer_reader.wait_for(10s), std::future_status::ready);
    auto peer_got = peer_reader.get();
    ASSERT_FALSE(peer_got);
    EXPECT_TRUE(peer_got.error().Is(kClosed)) << peer_got.error().message();
    // Sends after a close fail at once.
    auto sent = pair.subject->SendText("late");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(kClosed)) << sent.error().message();
  }
}

TEST(WebSocketEndsTest, SendToPeerThatStopsReadingHitsWriteDeadline) {
  for (const End& end : kEnds) {
    SCOPED_TRACE(Describe(end));
    // Only the subject gets the 1000 ms write deadline, and the peer never reads, so its receive
    // side fills up.
    Pair pair(end, {.write_timeout = 1000ms});
    ASSERT_TRUE(pair.ok());
    // Socket buffers take some megabytes before a send blocks; a send that
    // ignored its deadline would block until the pair is destroyed.
    auto sending = std::async(std::launch::async, [&]() -> std::pair<std::optional<Error>, Clock::duration> {
      const std::string chunk(1 << 20, 'z');
      // At most 128 sends of 1 MiB each (128 MiB in all); if none of them fails, the test reports
      // that sends never blocked.
      for (int i = 0; i < 128; ++i) {
        const auto start = Clock::now();
        auto sent = pair.subject->SendBinary(Bytes(chunk));
        if (!sent) return {sent.error(), Clock::now() - start};
      }
      return {std::nullopt, {}};
    });
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready) << "a send outlived its deadline";
    const auto [failure, failed_after] = sending.get();
    ASSERT_TRUE(failure) << "sends never blocked";
    EXPECT_TRUE(failure->Is(kTimeout)) << failure->message();
    // Just under the 1000 ms deadline, so a send that failed without waiting on the peer is caught
    // while small timing differences still pass.
    EXPECT_GE(failed_after, 900ms);
    // After a write timeout the connection stays unusable, and further sends fail too.
    EXPECT_FALSE(pair.subject->SendText("x"));
  }
}

TEST(WebSocketEndsTest, IdleLimitCountsPingsAndPongsAndEndsASilentConnection) {
  for (const End& end : kEnds) {
    SCOPED_TRACE(Describe(end));
    // Only the subject carries the 1 s idle limit.
    Pair pair(end, {.idle_timeout = 1s});
    ASSERT_TRUE(pair.ok());
    // The peer reads, so it answers pings.
    auto peer_reader = std::async(std::launch::async, [&] { return pair.peer->Read(); });
    auto reader = std::async(std::launch::async, [&] { return pair.subject->Read(); });
    // Pings every 100 ms against a limit ten times that, first the peer's,
    // then pongs to the subject's own: only a stall of most of a second on
    // a loaded machine could let the limit fire.
    for (Connection* pinger : {pair.peer.get(), pair.subject.get()}) {
      const auto until = Clock::now() + 1500ms;
      while (Clock::now() < until) {
        ASSERT_TRUE(pinger->Ping());
        ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout)
            << "idle despite " << (pinger == pair.peer.get() ? "pings" : "pongs");
      }
    }
    // Once pinging stops the connection is silent, so the read must end with kTimeout well within
    // 15 s.
    ASSERT_EQ(reader.wait_for(15s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kTimeout)) << got.error().message();
    // The peer's read has to end as well once the subject gives up on the connection.
    ASSERT_EQ(peer_reader.wait_for(15s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace qv::net
