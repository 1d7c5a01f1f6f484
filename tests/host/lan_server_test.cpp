#include "host/lan_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "net/websocket.h"
#include "stream/frame.h"
#include "support/fake_capturer.h"
#include "support/http_get.h"
#include "support/lan_client.h"
#include "support/manual_clock.h"
#include "support/recording_injector.h"
#include "webassets/webassets.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// A LAN server on a free loopback port with a fake screen and a recording
// injector, serving on its own thread until the fixture ends.
class LanServerTest : public ::testing::Test {
 protected:
  void Start(LanOptions opt = {.stream = {.fps = 30}, .allow_input = true}) {
    opt.addr = "127.0.0.1:0";
    LanEnvironment env;
    env.capturer = [this]() -> Result<std::unique_ptr<capture::Capturer>> {
      auto c = std::make_unique<test::FakeCapturer>(counts_, 64, 48);
      if (screen_changes_) c->change = [](int n, Image& img) { img.data()[(n % 48) * img.stride()] ^= 0xFF; };
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };
    env.injector = [this]() -> Result<std::unique_ptr<input::Injector>> {
      auto inj = std::make_unique<test::SharedInjector>(injector_);
      return std::unique_ptr<input::Injector>(std::move(inj));
    };
    env.clock = &clock_;
    server_ = std::make_unique<LanServer>(opt, env);
    ASSERT_TRUE(server_->Listen());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { served_ = server_->Serve(ctx); });
  }

  // The server's threads log until it has stopped, so the sink lives in the
  // fixture and is removed only after the server is gone.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(served_);
    log::SetOutput(stderr);
  }

  void CaptureLogs() {
    log::SetSink([this](std::string_view l) {
      {
        std::lock_guard lock(logs_mu_);
        logs_.emplace_back(l);
      }
      logged_.notify_all();
    });
  }
  int CountLogs(std::string_view needle) {
    std::lock_guard lock(logs_mu_);
    return CountLogsLocked(needle);
  }
  // Waits up to `limit` for `count` log lines that contain `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds limit = 10s, int count = 1) {
    std::unique_lock lock(logs_mu_);
    return logged_.wait_for(lock, limit, [&] { return CountLogsLocked(needle) >= count; });
  }
  // Sends a latency ping and reads up to its pong; the server handles a
  // controller's messages in order, so everything sent before it has been
  // handled then.
  static bool RoundTrip(host::LanChannel& c, int seq) {
    if (!c.SendText(R"({"type":"latency-ping","seq":)" + std::to_string(seq) + "}")) return false;
    return ReadUntil(c,
                     [&](const net::Message& m) {
                       return IsText(m, "latency-pong") && ParseJson(m.data)->value("seq", 0) == seq;
                     })
        .has_value();
  }

  uint16_t Port() const {
    const std::string a = server_->Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://" + server_->Address() + path;
  }

  struct Handshake {
    std::optional<std::string> origin;  // nothing: the page's own; empty: none
    std::optional<std::string> key;     // nothing: the server's
    std::string host;                   // empty: the address dialled
  };
  // The upgrade alone, with nothing said on it yet.
  Result<std::shared_ptr<net::Connection>> Dial(const Handshake& h = {}) {
    net::DialOptions opt;
    opt.handshake_timeout = 5s;
    std::string origin = h.origin.value_or(Url("http", ""));
    if (!origin.empty()) opt.headers.emplace_back("Origin", origin);
    if (!h.host.empty()) opt.headers.emplace_back("Host", h.host);
    return net::Dial(Context::Background(), Url("ws", "/ws"), opt);
  }
  // The upgrade, then the key proven as the page proves it.
  Result<std::unique_ptr<host::LanChannel>> Connect(const Handshake& h = {}) {
    auto conn = Dial(h);
    if (!conn) return Fail(conn.error());
    return test::JoinLan(std::move(*conn), h.key.value_or(server_->AccessKey()));
  }

  // Reads until `pred` accepts a message, up to `limit` messages.
  static std::optional<net::Message> ReadUntil(host::LanChannel& c,
                                               const std::function<bool(const net::Message&)>& pred, int limit = 200) {
    for (int i = 0; i < limit; ++i) {
      auto m = c.Read();
      if (!m) return std::nullopt;
      if (pred(*m)) return *m;
    }
    return std::nullopt;
  }
  static bool IsText(const net::Message& m, std::string_view type) {
    if (m.kind != net::MessageKind::kText) return false;
    auto j = ParseJson(m.data);
    return j && j->value("type", "") == type;
  }

  int CountLogsLocked(std::string_view needle) {
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  std::mutex logs_mu_;
  std::condition_variable logged_;
  std::vector<std::string> logs_;
  test::CaptureCounts counts_;
  test::RecordingInjector injector_;
  bool screen_changes_ = true;
  test::ManualClock clock_;
  std::unique_ptr<LanServer> server_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  Result<void> served_;
};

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
  auto first = ReadUntil(**conn, is_delta);
  ASSERT_TRUE(first);
  EXPECT_TRUE(header(*first).Whole());
  uint32_t seq = header(*first).seq;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"frame-ack","seq":{}}})", seq)));
    auto next = (*conn)->Read();
    ASSERT_TRUE(next);
    ASSERT_TRUE(is_delta(*next));
    auto h = header(*next);
    EXPECT_EQ(h.seq, seq + 1);
    EXPECT_FALSE(h.Whole());
    seq = h.seq;
  }
}

TEST_F(LanServerTest, SecondControllerIsRefusedAsBusyAndFirstKeepsStreaming) {
  Start();
  // A connection that never proves the key holds nothing, and is closed
  // once its time for the handshake is up.
  auto silent = Dial();
  ASSERT_TRUE(silent) << silent.error().message();
  auto first = Connect();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->Read());
  auto second = Connect();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "lan: refused: busy");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*first)->Read());

  // A page that reloads closes its connection and opens a new one at once;
  // the new one waits for the old session's clean-up instead of being refused.
  (*first)->Close();
  auto reloaded = Connect();
  EXPECT_TRUE(reloaded) << reloaded.error().message();

  clock_.Advance(10s);
  EXPECT_FALSE((*silent)->Read());
  EXPECT_EQ((*silent)->PeerCloseCode(), 1008);
  ASSERT_TRUE((*reloaded)->Read()) << "a proven connection outlives its handshake's time";
}

// The key is proven, never sent. A wrong key is refused without a stream;
// the key is random, so wrong ones are not counted against the owner, who
// gets in right after any number of them. Anything in the clear, before or
// after the handshake, ends the connection.
TEST_F(LanServerTest, WrongKeysAndMessagesInTheClearAreRefused) {
  CaptureLogs();
  Start();
  std::string wrong_key = server_->AccessKey();
  wrong_key[0] = wrong_key[0] == 'x' ? 'y' : 'x';
  for (int i = 0; i < 6; ++i) {
    auto conn = Connect({.key = wrong_key});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "lan: refused: wrong key");
  }
  EXPECT_EQ(counts_.captures.load(), 0);
  EXPECT_TRUE(WaitForLog("not admitted: lan: handshake refused: e2e: key confirmation failed", 10s, 6));

  auto plain = Dial();
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->SendText(R"({"type":"stream-start","protocol":2,"mode":"balanced"})"));
  EXPECT_FALSE((*plain)->Read());

  auto conn = Connect();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Read());
  ASSERT_TRUE((*conn)->connection().SendText(R"({"type":"latency-ping","seq":1})"));
  EXPECT_FALSE(ReadUntil(**conn, [](const net::Message&) { return false; }));
  EXPECT_TRUE(WaitForLog("controller connection ended: lan: a message outside the channel's records"));
}

TEST_F(LanServerTest, HandshakesAreCheckedForHostAndOriginBeforeTheKey) {
  Start();
  const std::string port = std::to_string(Port());
  const std::string rebound = "rebind.attacker.example:" + port;
  struct Case {
    const char* name;
    Handshake handshake;
    int status;  // 0: accepted
  } cases[] = {
      {"rebinding: Host and Origin both a foreign name", {"http://" + rebound, std::nullopt, rebound}, 403},
      {"foreign origin", {"http://evil.example", std::nullopt, ""}, 403},
      {"no origin", {"", std::nullopt, ""}, 403},
      {"localhost by name", {"http://localhost:" + port, std::nullopt, "localhost:" + port}, 0},
      {"the page's own address", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(c.handshake);
    if (c.status == 0) {
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->Read());
      // While it is connected a refused handshake still learns nothing but
      // 403: the controller check comes last.
      auto probe = Dial({"http://evil.example", std::nullopt, ""});
      ASSERT_FALSE(probe);
      EXPECT_NE(probe.error().message().find("status 403"), std::string::npos) << probe.error().message();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message().find("status " + std::to_string(c.status)), std::string::npos)
          << conn.error().message();
    }
  }
}

TEST_F(LanServerTest, PageAndScriptNeedAHostThatNamesThisComputer) {
  Start();
  const std::string port = std::to_string(Port());
  struct Case {
    std::string host;
    long status;
  } cases[] = {
      {"rebind.attacker.example:" + port, 403},
      {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},
      {"192.168.1.20", 200},
      {"my-pc.lan:" + port, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/", "/viewer.js"}) {
      auto got = test::HttpGet(Url("http", path), {"Host: " + c.host});
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, c.status) << c.host << path;
    }
  }
}

TEST_F(LanServerTest, NamesGivenByTheUserAreAllowedAsHosts) {
  Start({.stream = {.fps = 30}, .host_names = {"My-PC.lan"}});
  auto got = test::HttpGet(Url("http", "/"), {"Host: my-pc.lan:" + std::to_string(Port())});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
}

TEST_F(LanServerTest, AccessKeyIsFreshPerRunAndInThePageAddressFragment) {
  Start();
  const std::string key = server_->AccessKey();
  EXPECT_EQ(key.size(), 22u);  // 128 bits, base64url without padding
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(server_->PageAddress(), "http://" + server_->Address() + "/#key=" + key);
  LanServer other(LanOptions{.addr = "127.0.0.1:0"});
  ASSERT_TRUE(other.Listen());
  EXPECT_NE(other.AccessKey(), key);
}

TEST_F(LanServerTest, SilentControllerIsDroppedAndFreesTheSlot) {
  screen_changes_ = false;  // a still screen: after the first frame nothing is sent
  Start({.stream = {.fps = 30}, .allow_input = true, .ping_interval = 50ms, .idle_timeout = 300ms});
  auto silent = Connect();
  ASSERT_TRUE(silent) << silent.error().message();
  // It never reads again, so it never answers a ping.
  auto next = Connect();
  EXPECT_TRUE(next) << next.error().message();
}

TEST_F(LanServerTest, LiveControllerAnswersPingsAndStays) {
  screen_changes_ = false;
  CaptureLogs();
  // Pings ten times as often as the idle limit: only a stall of most of a
  // second on a loaded machine could let the limit fire.
  Start({.stream = {.fps = 30}, .allow_input = true, .ping_interval = 100ms, .idle_timeout = 1s});
  auto live = Connect();
  ASSERT_TRUE(live) << live.error().message();
  // Reading answers the server's pings; a ping of our own a second later
  // still gets its pong on the same connection.
  std::thread reader([&] {
    auto pong = ReadUntil(
        **live, [&](const net::Message& m) { return IsText(m, "latency-pong"); }, 1000);
    EXPECT_TRUE(pong);
  });
  // Stay past two idle limits with only the pings' pongs coming in,
  // stopping early if the server drops the controller anyway.
  EXPECT_FALSE(WaitForLog("controller disconnected", 2500ms));
  ASSERT_TRUE((*live)->SendText(R"({"type":"latency-ping","seq":1})"));
  reader.join();
  EXPECT_EQ(CountLogs("controller disconnected"), 0);
}

TEST_F(LanServerTest, OversizedMessageEndsTheConnection) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SendText(std::string(20'000, ' ')));
  auto end = ReadUntil(**conn, [](const net::Message&) { return false; });
  EXPECT_FALSE(end);
  EXPECT_EQ((*conn)->connection().PeerCloseCode(), 1009);
}

TEST_F(LanServerTest, LatencyPingIsAnswered) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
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
  ASSERT_TRUE((*conn)->SendText(R"({"t":"k","vk":16,"down":true})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"d","b":"left"})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0.5,"y":0.5})"));
  (*conn)->Close();
  std::vector<std::string> want = {"key 16 code=1016 down", "button left down", "move 32767 32767",
                                   "key 16 code=1016 up", "button left up"};
  ASSERT_TRUE(WaitForLog("qvagent qvagent: controller disconnected\n"));
  EXPECT_EQ(injector_.Calls(), want);
  EXPECT_EQ(CountLogs("qvagent qvagent: controller connected from 127.0.0.1:"), 1);
  EXPECT_EQ(CountLogs("qvagent stream: viewer connected mode= protocol=0\n"), 1);
}

// The longest text the page's panel sends (2000 characters, each three bytes
// in UTF-8, with a line break) passes the controller's read limit whole and
// is typed in full.
TEST_F(LanServerTest, ALongTextPassesTheReadLimitAndIsTypedInFull) {
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 1999; ++i) {
    text += i % 2 ? "中" : "文";
    const char* unit = i % 2 ? "0x4e2d" : "0x6587";
    want.push_back(fmt::format("unicode {} down", unit));
    want.push_back(fmt::format("unicode {} up", unit));
    if (i == 999) {
      text += "\n";
      want.insert(want.end(), {"key 13 code=1013 down", "key 13 code=1013 up"});
    }
  }
  const std::string message = Json{{"t", "text"}, {"text", text}}.dump();
  ASSERT_GT(message.size(), 6000u);
  ASSERT_TRUE((*conn)->SendText(message));
  // Texts are typed beside the connection's reader, so a round trip is no
  // barrier for them: wait for the calls themselves.
  const auto calls = injector_.WaitForCalls(want.size(), 10s);
  ASSERT_EQ(calls.size(), want.size());
  EXPECT_TRUE(calls == want) << "the first difference is at call "
                             << std::mismatch(calls.begin(), calls.end(), want.begin()).first - calls.begin();
}

TEST_F(LanServerTest, ViewOnlyIgnoresInputSilently) {
  Start({.stream = {.fps = 30}, .allow_input = false});
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->SendText(R"({"t":"k","vk":65,"down":true})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"text","text":"远程 text\n"})"));
  ASSERT_TRUE((*conn)->SendText(R"({"t":"d","b":"nope"})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":1})"));
  // Everything before the pong was handled; none of it was an input error.
  auto pong = ReadUntil(**conn, [&](const net::Message& m) {
    EXPECT_FALSE(IsText(m, "input-error"));
    return IsText(m, "latency-pong");
  });
  ASSERT_TRUE(pong);
  // A view-only session has no input thread to type a text later, so the
  // pong is a barrier for the text too.
  EXPECT_TRUE(injector_.Calls().empty());
}

TEST_F(LanServerTest, InputErrorsAreReportedAtMostOncePerSecond) {
  injector_.fail_all = true;
  CaptureLogs();
  Start();
  auto conn = Connect();
  ASSERT_TRUE(conn);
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
  EXPECT_EQ(errors_until_pong(1), 1);

  clock_.Advance(1s);  // exactly one second later: still too soon
  ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0,"y":0})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":2})"));
  EXPECT_EQ(errors_until_pong(2), 0);

  clock_.Advance(1ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*conn)->SendText(R"({"t":"m","x":0,"y":0})"));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":3})"));
  EXPECT_EQ(errors_until_pong(3), 1);

  EXPECT_EQ(CountLogs("qvagent input: input: refused move 0 0\n"), 2);
}

TEST_F(LanServerTest, ListenFailureIsReported) {
  Start();
  LanServer other(LanOptions{.addr = server_->Address()});
  EXPECT_FALSE(other.Run(Context::Background()));
}

}  // namespace
}  // namespace qv::host
