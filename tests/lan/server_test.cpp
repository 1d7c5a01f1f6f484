/*
 * Tests the LAN server end to end. The fixture starts it on a free loopback port with a fake 64x48
 * capturer, an injector that forwards to one shared recorder, and a clock the test sets by hand.
 * The server runs on a background thread until TearDown cancels its context and joins. Tests reach
 * it through plain HTTP GETs and websocket connections, reading messages until a predicate
 * matches. Log lines can be collected into a mutex-guarded vector, so the test thread can count
 * them while server threads keep writing.
 */
#include "lan/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "net/websocket.h"
#include "stream/frame.h"
#include "support/fake_capturer.h"
#include "support/http_get.h"
#include "support/recording_injector.h"
#include "webassets/webassets.h"

namespace qv::lan {
namespace {

using namespace std::chrono_literals;

// A LAN server on a free loopback port with a fake screen and a recording
// injector, serving on its own thread until the fixture ends.
class LanServerTest : public ::testing::Test {
 protected:
  void Start(Options opt = {.fps = 30, .allow_input = true}) {
    opt.addr = "127.0.0.1:0";
    Environment env;
    env.capturer = [this]() -> Result<std::unique_ptr<capture::Capturer>> {
      auto c = std::make_unique<test::FakeCapturer>(counts_, 64, 48);
      // Each change flips the first byte of row n % 48, so consecutive captures differ. For
      // example, n = 50 touches the byte at 2 * stride.
      c->change = [](int n, Image& img) { img.data()[(n % 48) * img.stride()] ^= 0xFF; };
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };
    env.injector = [this]() -> Result<std::unique_ptr<input::Injector>> {
      // A fresh wrapper is made per request, but all of them record into injector_, so calls from
      // every connection land in one list.
      auto inj = std::make_unique<SharedInjector>(injector_);
      return std::unique_ptr<input::Injector>(std::move(inj));
    };
    // The server reads time only through now_, so rate-limit tests can move time forward by
    // storing into it instead of sleeping.
    env.now = [this] { return now_.load(); };
    server_ = std::make_unique<Server>(opt, env);
    ASSERT_TRUE(server_->Listen());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // ctx is captured by value so the thread keeps its own copy. served_ is written only on this
    // thread and read after join.
    thread_ = std::thread([this, ctx = ctx] { served_ = server_->Serve(ctx); });
  }

  // The server's threads log until it has stopped, so the sink lives in the
  // fixture and is removed only after the server is gone.
  void TearDown() override {
    // Cancelling must come before join: Serve returns only when its context ends, so join would
    // otherwise block forever.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(served_);
    // Routes logging back to stderr, which drops any sink that CaptureLogs installed.
    log::SetOutput(stderr);
  }

  void CaptureLogs() {
    // The sink runs on server threads, so appends are locked against CountLogs on the test thread.
    log::SetSink([this](std::string_view l) {
      std::lock_guard lock(logs_mu_);
      logs_.emplace_back(l);
    });
  }
  // Counts captured lines that contain needle as a substring, not only exact matches.
  int CountLogs(std::string_view needle) {
    std::lock_guard lock(logs_mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  std::string Url(const std::string& scheme, const std::string& path) const {
    // Address() is the host:port actually bound, which gives the real port chosen for ":0".
    return scheme + "://" + server_->Address() + path;
  }

  Result<std::shared_ptr<net::Connection>> Connect(std::string origin = "") {
    net::DialOptions opt;
    opt.handshake_timeout = 5s;
    // With no origin given, the server's own http URL is sent, so the origin check passes. Tests
    // pass a foreign origin to provoke a refusal.
    opt.headers.emplace_back("Origin", origin.empty() ? Url("http", "") : origin);
    return net::Dial(Context::Background(), Url("ws", "/ws"), opt);
  }

  // A controller slot is free again only once the previous handler has fully
  // returned, so a new connection may meet 409 for a moment: retry briefly.
  Result<std::shared_ptr<net::Connection>> ConnectWhenFree() {
    auto conn = Connect();
    // Retries only while the failure mentions 409, up to 50 more dials 50ms apart (about 2.5s).
    // Any other error is returned at once.
    for (int i = 0; i < 50 && !conn && conn.error().message().find("409") != std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      conn = Connect();
    }
    return conn;
  }

  // Reads until `pred` accepts a message, up to `limit` messages.
  static std::optional<net::Message> ReadUntil(net::Connection& c, const std::function<bool(const net::Message&)>& pred,
                                               int limit = 200) {
    for (int i = 0; i < limit; ++i) {
      auto m = c.Read();
      // A failed read, such as after the peer closed, ends the search. Passing a predicate that
      // never matches therefore drains the connection until it closes or limit messages pass.
      if (!m) return std::nullopt;
      if (pred(*m)) return *m;
    }
    return std::nullopt;
  }
  static bool IsText(const net::Message& m, std::string_view type) {
    if (m.kind != net::MessageKind::kText) return false;
    // Binary messages, unparsable text and text without a "type" field all give false.
    auto j = ParseJson(m.data);
    return j && j->value("type", "") == type;
  }

  // Forwards to the fixture's recorder, which outlives every connection.
  struct SharedInjector : input::Injector {
    explicit SharedInjector(test::RecordingInjector& r) : r(r) {}
    Result<void> Move(int32_t x, int32_t y) override { return r.Move(x, y); }
    Result<void> MouseButton(input::Button b, bool d) override { return r.MouseButton(b, d); }
    Result<int32_t> Wheel(int32_t a, bool h) override { return r.Wheel(a, h); }
    Result<uint32_t> KeyCode(uint16_t vk, bool e) override { return r.KeyCode(vk, e); }
    Result<void> Key(uint16_t vk, uint32_t c, bool d, bool e) override { return r.Key(vk, c, d, e); }
    Result<void> Unicode(char16_t u, bool d) override { return r.Unicode(u, d); }
    // A reference, so each wrapper must not outlive the fixture's injector_.
    test::RecordingInjector& r;
  };

  std::mutex logs_mu_;
  std::vector<std::string> logs_;
  test::CaptureCounts counts_;
  test::RecordingInjector injector_;
  // Starts one hour past the steady_clock epoch and only moves when a test stores into it.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
  std::unique_ptr<Server> server_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  // Serve's result. TearDown expects success after a cancel.
  Result<void> served_;
};

// Any path other than /viewer.js, including one with a query string, gets the viewer page.
TEST_F(LanServerTest, ServesThePageOnEveryPathAndTheScript) {
  Start();
  struct Case {
    std::string path;
    std::string type;
    std::string_view body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", web::ViewerPage()},
      {"/any/where?x=1", "text/html; charset=utf-8", web::ViewerPage()},
      {"/viewer.js", "text/javascript; charset=utf-8", web::ViewerScript()},
  };
  for (const auto& c : cases) {
    auto got = test::HttpGet(Url("http", c.path));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200) << c.path;
    EXPECT_EQ(got->content_type, c.type) << c.path;
    EXPECT_EQ(got->body, c.body) << c.path;
  }
}

// Without a stream-start message the viewer gets the legacy stream: a meta text giving 64x48
// before each frame, then a bare JPEG beginning with the FF D8 start-of-image marker.
TEST_F(LanServerTest, LegacyViewerGetsMetaThenBareJpegs) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn) << conn.error().message();
  for (int i = 0; i < 3; ++i) {
    auto meta = (*conn)->Read();
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->kind, net::MessageKind::kText);
    EXPECT_EQ(ParseJson(meta->data).value(), (Json{{"type", "meta"}, {"w", 64}, {"h", 48}}));
    auto frame = (*conn)->Read();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->kind, net::MessageKind::kBinary);
    ASSERT_GE(frame->data.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(frame->data[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(frame->data[1]), 0xD8);
  }
}

TEST_F(LanServerTest, ProtocolTwoGetsWholeFrameThenAcknowledgedRectangles) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SendText(R"({"type":"stream-start","protocol":2,"mode":"balanced"})"));
  auto is_delta = [](const net::Message& m) {
    return m.kind == net::MessageKind::kBinary &&
           stream::IsDelta(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
  };
  auto header = [](const net::Message& m) {
    return stream::ParseHeader(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size())).value();
  };
  // Skips whatever arrives before the first protocol-2 delta message. That first one must be a
  // whole frame.
  auto first = ReadUntil(**conn, is_delta);
  ASSERT_TRUE(first);
  EXPECT_TRUE(header(*first).Whole());
  uint32_t seq = header(*first).seq;
  for (int i = 0; i < 3; ++i) {
    // The doubled braces are fmt escapes. With seq 5 this sends {"type":"frame-ack","seq":5}.
    ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"frame-ack","seq":{}}})", seq)));
    // Reads directly rather than through ReadUntil, so the message right after an ack must be the
    // next delta, with seq one higher and not whole.
    auto next = (*conn)->Read();
    ASSERT_TRUE(next);
    ASSERT_TRUE(is_delta(*next));
    auto h = header(*next);
    EXPECT_EQ(h.seq, seq + 1);
    EXPECT_FALSE(h.Whole());
    seq = h.seq;
  }
}

TEST_F(LanServerTest, SecondControllerGets409AndFirstKeepsStreaming) {
  Start();
  auto first = Connect();
  ASSERT_TRUE(first);
  // The first read proves the first controller's handler is running before the second dial.
  ASSERT_TRUE((*first)->Read());
  auto second = Connect();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("409"), std::string::npos) << second.error().message();
  EXPECT_NE(second.error().message().find("another controller is connected"), std::string::npos);
  // The refused dial must not disturb the first controller's stream.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*first)->Read());

  // Once the first has fully gone, a new controller is welcome.
  (*first)->Close();
  EXPECT_TRUE(ConnectWhenFree());
}

TEST_F(LanServerTest, ForeignOriginGets403) {
  Start();
  auto conn = Connect("http://evil.example");
  ASSERT_FALSE(conn);
  // A foreign Origin header is refused with 403 during the handshake.
  EXPECT_NE(conn.error().message().find("403"), std::string::npos) << conn.error().message();
  // The refusal does not leave the server thinking a controller is there.
  EXPECT_TRUE(ConnectWhenFree());
}

TEST_F(LanServerTest, OversizedMessageEndsTheConnection) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // A 20,000-space text message. The server must close with 1009, the websocket code for a message
  // too big.
  ASSERT_TRUE((*conn)->SendText(std::string(20'000, ' ')));
  auto end = ReadUntil(**conn, [](const net::Message&) { return false; });
  EXPECT_FALSE(end);
  EXPECT_EQ((*conn)->PeerCloseCode(), 1009);
}

TEST_F(LanServerTest, LatencyPingIsAnswered) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The pong must echo the ping's seq, here 7.
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":7})"));
  auto pong = ReadUntil(**conn, [&](const net::Message& m) { return IsText(m, "latency-pong"); });
  ASSERT_TRUE(pong);
  EXPECT_EQ(ParseJson(pong->data).value(), (Json{{"type", "latency-pong"}, {"seq", 7}}));
}

TEST_F(LanServerTest, InputIsAppliedAndReleasedWhenTheViewerLeaves) {
  CaptureLogs();
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Presses vk 16 and the left button, then moves to the centre. Nothing is released before the
  // viewer closes.
  ASSERT_TRUE((*conn)->SendText(R"({"t":"k","vk":16,"down":true})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"d","b":"left"})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0.5,"y":0.5})"));
  (*conn)->Close();
  // The centre, 0.5 x 0.5, arrives on the injector as 32767 on each axis. After disconnect, the
  // held key is released before the held button.
  std::vector<std::string> want = {"key 16 code=1016 down", "button left down", "move 32767 32767",
                                   "key 16 code=1016 up", "button left up"};
  // Waits up to 100 x 20ms for the disconnect log, so that every injector call has happened before
  // they are compared.
  for (int i = 0; i < 100 && CountLogs("qvagent qvagent: controller disconnected\n") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(injector_.Calls(), want);
  EXPECT_EQ(CountLogs("qvagent qvagent: controller connected from 127.0.0.1:"), 1);
  // No stream-start was sent, so the stream logs an empty mode and protocol 0.
  EXPECT_EQ(CountLogs("qvagent stream: viewer connected mode= protocol=0\n"), 1);
}

TEST_F(LanServerTest, ViewOnlyIgnoresInputSilently) {
  Start({.fps = 30, .allow_input = false});
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SendText(R"({"t":"k","vk":65,"down":true})"));
  // Even a malformed button name gives no input-error in view-only mode.
  ASSERT_TRUE((*conn)->SendText(R"({"t":"d","b":"nope"})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":1})"));
  // Everything before the pong was handled; none of it was an input error.
  auto pong = ReadUntil(**conn, [&](const net::Message& m) {
    EXPECT_FALSE(IsText(m, "input-error"));
    return IsText(m, "latency-pong");
  });
  ASSERT_TRUE(pong);
  EXPECT_TRUE(injector_.Calls().empty());
}

TEST_F(LanServerTest, InputErrorsAreReportedAtMostOncePerSecond) {
  // Every injector call fails, so each move produces an input error.
  injector_.fail_all = true;
  CaptureLogs();
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Counts input-error messages seen before the pong with the given seq, checking each one's text.
  auto errors_until_pong = [&](int seq) {
    int errors = 0;
    auto pong = ReadUntil(**conn, [&](const net::Message& m) {
      if (IsText(m, "input-error")) {
        ++errors;
        EXPECT_EQ(ParseJson(m.data)->value("msg", ""), "input: refused move 0 0");
      }
      return IsText(m, "latency-pong") && ParseJson(m.data)->value("seq", 0) == seq;
    });
    EXPECT_TRUE(pong);
    return errors;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0,"y":0})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":1})"));
  // Five failing moves at one instant give a single report.
  EXPECT_EQ(errors_until_pong(1), 1);

  // A report needs strictly more than one second since the last one, so exactly 1s still reports
  // nothing.
  now_ = now_.load() + 1s;  // exactly one second later: still too soon
  ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0,"y":0})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":2})"));
  EXPECT_EQ(errors_until_pong(2), 0);

  now_ = now_.load() + 1ms;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0,"y":0})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":3})"));
  // At 1s + 1ms the first of three failures is reported and the other two are suppressed.
  EXPECT_EQ(errors_until_pong(3), 1);

  // Each of the two reports was also logged once.
  EXPECT_EQ(CountLogs("qvagent input: input: refused move 0 0\n"), 2);
}

TEST_F(LanServerTest, ListenFailureIsReported) {
  Start();
  // Binding the address the running server already holds must make Run fail.
  Server other(Options{.addr = server_->Address()});
  EXPECT_FALSE(other.Run(Context::Background()));
}

}  // namespace
}  // namespace qv::lan
