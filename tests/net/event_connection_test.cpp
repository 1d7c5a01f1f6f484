#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/one_shot.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "net_fixture.h"
#include "support/events.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServingServer;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::shared_ptr<const std::string> Shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

using test::Events;

// A server whose event routes are set up by each test, the connection
// options they accept with, and state their handlers share with the test.
// Stopping the server waits for every close handler, so none outlives it.
class EventConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)served_.Stop();
    std::lock_guard lock(mu_);
    held_.reset();
  }

  // Accepts on `path` and gives each connection `make(conn)` as handlers,
  // which keep the connection until it has ended.
  void Route(const std::string& path, std::function<EventConnection::Handlers(std::shared_ptr<EventConnection>)> make) {
    served_.server().HandleWebSocketEvents(path, [this, make](WebSocketUpgrade& up) {
      AcceptOptions options;
      options.connection = options_;
      auto conn = up.Accept(options);
      if (!conn) return;
      auto handlers = make(*conn);
      handlers.on_close = [conn = *conn, then = std::move(handlers.on_close)](const Error& e) {
        if (then) then(e);
      };
      (*conn)->Start(std::move(handlers));
    });
  }

  std::shared_ptr<EventConnection> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  // Echoes every message and records the close, after `label`.
  void EchoRoute(const std::string& path, Events* events, std::string label = "") {
    Route(path, [events, label](std::shared_ptr<EventConnection> conn) {
      std::weak_ptr<EventConnection> weak = conn;
      return EventConnection::Handlers{
          .on_message =
              [weak](Message m) {
                auto c = weak.lock();
                if (!c) return;
                if (m.kind == MessageKind::kText) {
                  c->SendText(std::move(m.data));
                } else {
                  c->SendBinary(Shared(std::move(m.data)));
                }
              },
          .on_close = [events, label](const Error& e) { events->Add(label + "close " + e.message()); },
      };
    });
  }

  Result<std::shared_ptr<Connection>> DialPath(const std::string& path, DialOptions options = {}) {
    return Dial(Context::Background(), served_.Url("ws", path), options);
  }

  ServingServer served_;
  ConnectionOptions options_;
  Events events_;
  std::mutex mu_;
  std::shared_ptr<EventConnection> held_;
};

TEST_F(EventConnectionTest, EchoesForManyConnectionsOnTheSharedPool) {
  EchoRoute("/echo", &events_);
  served_.Start();

  constexpr int kConnections = 60;
  constexpr int kMessages = 20;
  struct Client {
    std::shared_ptr<EventConnection> conn;
    std::mutex mu;
    std::vector<std::string> got;
    OneShot done;
  };
  std::vector<std::shared_ptr<Client>> clients;
  const int threads_before = ThreadCount();
  for (int i = 0; i < kConnections; ++i) {
    auto conn = DialEvents(Context::Background(), served_.Url("ws", "/echo"));
    ASSERT_TRUE(conn) << conn.error().message();
    auto c = std::make_shared<Client>();
    c->conn = *conn;
    c->conn->Start({.on_message =
                        [c](Message m) {
                          std::lock_guard lock(c->mu);
                          c->got.push_back(std::move(m.data));
                          if (c->got.size() == kMessages) c->done.Fire();
                        },
                    .on_close = [c](const Error&) { c->done.Fire(); }});
    clients.push_back(std::move(c));
  }
  for (int i = 0; i < kConnections; ++i) {
    for (int j = 0; j < kMessages; ++j) {
      if (j % 2 == 0) {
        ASSERT_TRUE(clients[i]->conn->SendText(std::to_string(i) + "/" + std::to_string(j)));
      } else {
        ASSERT_TRUE(clients[i]->conn->SendBinary(Shared("xx" + std::to_string(i) + "/" + std::to_string(j)), 2));
      }
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(clients[i]->done.WaitFor(20s)) << "connection " << i;
    std::lock_guard lock(clients[i]->mu);
    for (int j = 0; j < kMessages; ++j) EXPECT_EQ(clients[i]->got[j], std::to_string(i) + "/" + std::to_string(j));
  }
  // Both ends of every connection ran on the network pool.
  EXPECT_LT(ThreadCount() - threads_before, 5);
  for (auto& c : clients) c->conn->Close();
}

// A "viewer" that never reads gets frames forwarded from a "host" until its
// send queue is full; then it alone is closed with 1008, and what was queued
// but not yet written is dropped so the close frame comes next.
TEST_F(EventConnectionTest, FullSendQueueClosesOnlyTheSlowPeer) {
  options_.send_queue_max = 4 << 20;
  options_.write_timeout = 30s;  // the overflow, not the deadline, must end it
  Route("/viewer", [this](std::shared_ptr<EventConnection> conn) {
    std::lock_guard lock(mu_);
    held_ = conn;
    return EventConnection::Handlers{.on_close = [this](const Error& e) { events_.Add("close " + e.message()); }};
  });
  Route("/host", [this](std::shared_ptr<EventConnection> conn) {
    std::weak_ptr<EventConnection> weak = conn;
    return EventConnection::Handlers{.on_message = [this, weak](Message m) {
      auto host = weak.lock();
      auto v = Held();
      if (!host || !v) return;
      if (m.kind == MessageKind::kText) {
        host->SendText(m.data);
        return;
      }
      // The first four bytes are the host's own header, not forwarded.
      const bool queued = v->SendBinary(Shared(std::move(m.data)), 4);
      EXPECT_LE(v->QueuedBytes(), 4u << 20);
      host->SendText(queued ? "queued" : "refused");
    }};
  });
  served_.Start();

  auto slow = DialPath("/viewer");
  ASSERT_TRUE(slow) << slow.error().message();
  auto host = DialPath("/host");
  ASSERT_TRUE(host) << host.error().message();
  std::string frame(512 * 1024, 'f');
  frame.replace(0, 4, "HDR!");
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    ASSERT_TRUE((*host)->SendBinary(Bytes(frame)));
    auto answer = (*host)->Read();
    ASSERT_TRUE(answer) << answer.error().message();
    refused = answer->data == "refused";
  }
  ASSERT_TRUE(refused) << "the viewer's queue never filled";
  // The host is unaffected.
  ASSERT_TRUE((*host)->SendText("still here"));
  auto echo = (*host)->Read();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->data, "still here");

  // Once the viewer reads, it finds forwarded frames and then the close.
  std::optional<Error> end;
  for (int i = 0; i < 1000 && !end; ++i) {
    auto got = (*slow)->Read();
    if (!got) {
      end = got.error();
    } else {
      ASSERT_EQ(got->data, frame.substr(4));
    }
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*slow)->PeerCloseCode(), std::optional<uint16_t>(1008)) << end->message();
  ASSERT_TRUE(events_.WaitFor("close "));
  EXPECT_EQ(events_.Snapshot()[0], "close websocket send: queue full (limit 4194304 bytes)");
}

TEST_F(EventConnectionTest, DrainedFiresOnceTheQueueIsEmpty) {
  Route("/burst", [](std::shared_ptr<EventConnection> conn) {
    std::weak_ptr<EventConnection> weak = conn;
    auto bursts = std::make_shared<int>(0);
    return EventConnection::Handlers{
        .on_message =
            [weak, bursts](Message m) {
              auto c = weak.lock();
              for (int i = 0; c && i < std::stoi(m.data); ++i) c->SendBinary(Shared(std::string(64 * 1024, 'b')));
              ++*bursts;
            },
        .on_drained =
            [weak, bursts] {
              // Each burst ends in one "drained", sent after every message
              // of the burst went out; that text drains the queue again,
              // which must not answer itself.
              auto c = weak.lock();
              if (!c || *bursts == 0) return;
              --*bursts;
              c->SendText("drained " + std::to_string(c->QueuedBytes()));
            },
    };
  });
  served_.Start();
  auto conn = DialPath("/burst");
  ASSERT_TRUE(conn) << conn.error().message();
  for (const int n : {1, 40}) {
    ASSERT_TRUE((*conn)->SendText(std::to_string(n)));
    for (int i = 0; i < n; ++i) {
      auto got = (*conn)->Read();
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->kind, MessageKind::kBinary) << "message " << i << " of " << n;
    }
    auto got = (*conn)->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, "drained 0");
  }
}

// Text queued before Close reaches the peer before the close frame, whether
// Close comes from inside a handler or from another thread; the close
// handler runs once and last.
TEST_F(EventConnectionTest, CloseSendsWhatIsQueuedFirst) {
  Route("/bye", [this](std::shared_ptr<EventConnection> conn) {
    std::weak_ptr<EventConnection> weak = conn;
    return EventConnection::Handlers{
        .on_message =
            [this, weak](Message m) {
              auto c = weak.lock();
              if (!c) return;
              events_.Add("message " + m.data);
              if (m.data == "inside") {
                for (int i = 0; i < 3; ++i) c->SendText("error " + std::to_string(i));
                c->Close(4000, "done inside");
                c->Close(4001, "twice");
                EXPECT_FALSE(c->SendText("after close"));
              } else {
                std::lock_guard lock(mu_);
                held_ = c;
              }
              events_.Add("handled " + m.data);
            },
        .on_drained = [this] { events_.Add("drained"); },
        .on_close = [this](const Error&) { events_.Add("close"); },
    };
  });
  served_.Start();

  for (const std::string where : {"inside", "outside"}) {
    auto conn = DialPath("/bye");
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->SendText(where));
    if (where == "outside") {
      ASSERT_TRUE(events_.WaitFor("handled outside"));
      std::shared_ptr<EventConnection> c;
      {
        std::lock_guard lock(mu_);
        c = std::exchange(held_, nullptr);
      }
      std::thread([c] {
        for (int i = 0; i < 3; ++i) c->SendText("error " + std::to_string(i));
        c->Close(4000, "done outside");
      }).join();
    }
    for (int i = 0; i < 3; ++i) {
      auto got = (*conn)->Read();
      ASSERT_TRUE(got) << where << ": " << got.error().message();
      EXPECT_EQ(got->data, "error " + std::to_string(i));
    }
    auto end = (*conn)->Read();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(kClosed)) << end.error().message();
    EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(4000)) << where;
    ASSERT_TRUE(events_.WaitFor("close")) << where;
    auto seen = events_.Snapshot();
    EXPECT_EQ(seen.back(), "close") << where;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "close"), 1) << where;
    events_.Clear();
  }
}

// The limit starts at 16 KiB and goes up once the first message (the
// "pairing") arrived.
TEST_F(EventConnectionTest, ReadLimitRisesAfterTheFirstMessage) {
  options_.read_message_max = 16 * 1024;
  Route("/pair", [this](std::shared_ptr<EventConnection> conn) {
    std::weak_ptr<EventConnection> weak = conn;
    return EventConnection::Handlers{
        .on_message =
            [weak](Message m) {
              auto c = weak.lock();
              if (!c) return;
              if (m.data == "pair") c->SetReadLimit(131072);
              c->SendText(std::to_string(m.data.size()));
            },
        .on_close = [this](const Error& e) { events_.Add("close " + e.message()); },
    };
  });
  served_.Start();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // 0 sends "pair"; the last one is refused
    std::string end;
  } cases[] = {
      {"before pairing", {16 * 1024, 16 * 1024 + 1}, "close websocket read: message too big (limit 16384 bytes)"},
      {"after pairing", {0, 100000, 131072, 131073}, "close websocket read: message too big (limit 131072 bytes)"},
  };
  for (const auto& c : cases) {
    auto conn = DialPath("/pair");
    ASSERT_TRUE(conn) << conn.error().message();
    for (size_t i = 0; i + 1 < c.sizes.size(); ++i) {
      const std::string data = c.sizes[i] == 0 ? "pair" : std::string(c.sizes[i], 'm');
      ASSERT_TRUE((*conn)->SendBinary(Bytes(data)));
      auto got = (*conn)->Read();
      ASSERT_TRUE(got) << c.name << " " << data.size() << ": " << got.error().message();
      EXPECT_EQ(got->data, std::to_string(data.size()));
    }
    // The server may drop the connection while the refused message is still
    // being written, so only its side tells how it ended.
    (void)(*conn)->SendBinary(Bytes(std::string(c.sizes.back(), 'm')));
    ASSERT_TRUE(events_.WaitFor("close ")) << c.name;
    EXPECT_EQ(events_.Snapshot()[0], c.end);
    events_.Clear();
  }
}

TEST_F(EventConnectionTest, IdleLimitEndsSilentPeersAndPingsKeepThemAlive) {
  options_.idle_timeout = 1s;
  EchoRoute("/silent", &events_);
  EchoRoute("/pinging", &events_, "pinging ");
  served_.Start();
  // A client that pings but sends no message.
  DialOptions dial;
  dial.connection.ping_interval = 100ms;
  auto pinging = DialPath("/pinging", dial);
  ASSERT_TRUE(pinging) << pinging.error().message();
  auto reader = std::async(std::launch::async, [&] { return (*pinging)->Read(); });
  // A client that sends nothing: the server gives up on it.
  auto quiet = DialPath("/silent");
  ASSERT_TRUE(quiet) << quiet.error().message();
  ASSERT_TRUE(events_.WaitFor("close "));
  EXPECT_NE(events_.Snapshot()[0].find(kTimeout.message()), std::string::npos) << events_.Snapshot()[0];
  // The pinging one outlives several idle limits.
  EXPECT_EQ(reader.wait_for(3s), std::future_status::timeout) << "the pinging client's read ended";
  EXPECT_EQ(events_.Snapshot().size(), 1u) << events_.All();
  (*pinging)->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
}

// The server pings often enough that a client with an idle limit of its own,
// which only ever reads, stays connected for many times that limit; the
// client's pongs keep the server's idle limit from firing too.
TEST_F(EventConnectionTest, PingIntervalKeepsBothIdleLimitsQuiet) {
  options_.idle_timeout = 1s;
  options_.ping_interval = 50ms;
  EchoRoute("/pinged", &events_);
  served_.Start();
  DialOptions dial;
  dial.connection.idle_timeout = 1s;
  auto conn = DialPath("/pinged", dial);
  ASSERT_TRUE(conn) << conn.error().message();
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  EXPECT_EQ(reader.wait_for(3s), std::future_status::timeout) << "the client's read ended";
  EXPECT_TRUE(events_.Snapshot().empty()) << events_.Snapshot()[0];
  (*conn)->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(events_.WaitFor("close "));
}

TEST_F(EventConnectionTest, RouteRefusesOrChecksOrigin) {
  served_.server().HandleWebSocketEvents("/refuse", [](WebSocketUpgrade& up) {
    EXPECT_EQ(up.request().path, "/refuse");
    EXPECT_TRUE(up.request().remote_address.starts_with("127.0.0.1:")) << up.request().remote_address;
    up.Refuse({429, "text/plain; charset=utf-8", "too many connections\n"});
  });
  EchoRoute("/echo", &events_);
  served_.Start();
  auto refused = DialPath("/refuse");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status 429: too many connections"), std::string::npos)
      << refused.error().message();
  DialOptions foreign;
  foreign.headers.emplace_back("Origin", "http://evil.example");
  auto forbidden = DialPath("/echo", foreign);
  ASSERT_FALSE(forbidden);
  EXPECT_NE(forbidden.error().message().find("status 403"), std::string::npos) << forbidden.error().message();
  auto plain = testing::HttpGet(served_.Url("http", "/echo"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 400);
}

TEST_F(EventConnectionTest, StoppingTheServerClosesAndWaitsForCloseHandlers) {
  EchoRoute("/echo", &events_);
  served_.Start();
  auto conn = DialPath("/echo");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->SendText("hi"));
  ASSERT_TRUE((*conn)->Read());
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  EXPECT_TRUE(served_.Stop());
  // Serve returned only after the close handler ran.
  EXPECT_EQ(events_.Snapshot().size(), 1u);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto end = reader.get();
  ASSERT_FALSE(end);
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1001));
}

}  // namespace
}  // namespace qv::net
