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

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServingServer;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How the first server-side reader of a route ended.
class ReaderEnd {
 public:
  void Set(Error e) {
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = std::move(e);
    }
    cv_.notify_all();
  }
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
      opt.connection.read_message_max = 16384;
      opt.connection.idle_timeout = echo_idle_;
      auto conn = req.Accept(opt);
      if (!conn) return;
      for (;;) {
        auto msg = (*conn)->Read();
        if (!msg) {
          echo_end_.Set(msg.error());
          return;
        }
        if (!(*conn)->Send(msg->kind, Bytes(msg->data))) return;
      }
    });
    s.HandleWebSocket("/refuse", [](WebSocketRequest& req) {
      req.Refuse({409, "text/plain; charset=utf-8", "another controller is connected\n"});
    });
    s.HandleWebSocket("/sink", [this](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      release_sink_.WaitFor(30s);
    });
    s.HandleWebSocket("/hold", [this](WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      auto msg = (*conn)->Read();
      hold_end_.Set(msg ? Error::New("unexpected message") : msg.error());
    });
    served_.Start();
  }

  void TearDown() override {
    release_sink_.Fire();
    (void)served_.Stop();
  }

  Result<std::shared_ptr<Connection>> DialPath(const std::string& path, DialOptions opt = {}) {
    return Dial(Context::Background(), served_.Url("ws", path), opt);
  }

  ServingServer served_;
  std::chrono::milliseconds echo_idle_{0};
  ReaderEnd echo_end_;
  ReaderEnd hold_end_;
  OneShot release_sink_;
};

TEST_F(WebSocketTest, EchoesTextAndBinary) {
  auto conn = DialPath("/echo");
  ASSERT_TRUE(conn) << conn.error().message();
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
  ASSERT_TRUE((*conn)->SendText(std::string(16385, 'x')));
  auto got = (*conn)->Read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClosed)) << got.error().message();
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1009)) << got.error().message();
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
  for (const auto& c : cases) {
    DialOptions opt;
    if (!c.origin.empty()) opt.headers.emplace_back("Origin", c.origin);
    auto conn = DialPath("/echo", opt);
    EXPECT_EQ(conn.has_value(), c.accepted) << c.origin;
    if (!c.accepted && !conn) {
      EXPECT_NE(conn.error().message().find("status 403"), std::string::npos) << conn.error().message();
    }
  }
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsPendingRead) {
  auto conn = DialPath("/hold");
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  (*conn)->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClosed)) << got.error().message();
  // The peer answered the close frame, so the read ended with the handshake
  // rather than with the deadline that stands in for an answer.
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1000));
  auto server_end = hold_end_.Wait(10s);
  ASSERT_TRUE(server_end);
  EXPECT_TRUE(server_end->Is(kClosed)) << server_end->message();
  // Sends after a close fail at once.
  auto sent = (*conn)->SendText("late");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(kClosed)) << sent.error().message();
}

TEST_F(WebSocketTest, SendToPeerThatStopsReadingHitsWriteDeadline) {
  auto conn = DialPath("/sink");
  ASSERT_TRUE(conn);
  const std::string chunk(1 << 20, 'z');
  std::optional<Error> failure;
  Clock::duration failed_after{};
  // Loopback buffers take a few megabytes before a send blocks.
  for (int i = 0; i < 64 && !failure; ++i) {
    const auto start = Clock::now();
    auto sent = (*conn)->SendBinary(Bytes(chunk));
    if (!sent) {
      failure = sent.error();
      failed_after = Clock::now() - start;
    }
  }
  ASSERT_TRUE(failure) << "sends never blocked";
  EXPECT_TRUE(failure->Is(kTimeout)) << failure->message();
  // Not before the deadline; after it, as soon as a loaded machine allows.
  EXPECT_GE(failed_after, 2900ms);
  EXPECT_LT(failed_after, 20s);
  auto again = (*conn)->SendText("x");
  EXPECT_FALSE(again);
}

TEST_F(WebSocketTest, IdleTimeoutCountsPingsAsActivity) {
  // Pings every 100 ms against a limit ten times that: only a stall of most
  // of a second on a loaded machine could let the limit fire.
  echo_idle_ = 1s;
  auto conn = DialPath("/echo");
  ASSERT_TRUE(conn);
  const auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    ASSERT_TRUE((*conn)->Ping());
    ASSERT_FALSE(echo_end_.Wait(100ms)) << "timed out despite pings";
  }
  auto server_end = echo_end_.Wait(15s);
  ASSERT_TRUE(server_end);
  EXPECT_TRUE(server_end->Is(kTimeout)) << server_end->message();
}

TEST_F(WebSocketTest, StoppingTheServerClosesItsConnections) {
  auto conn = DialPath("/hold");
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  EXPECT_TRUE(served_.Stop());
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint16_t>(1001));
}

}  // namespace
}  // namespace qv::net
