/*
 * Tests RunRelayHost against a scripted relay service on loopback. ScriptedRelay accepts each
 * agent WebSocket, decodes and records its first message as a registration, then hands the
 * connection and its number to the test's script; the connection closes when the script returns.
 * RunTest wires the host to fakes: a log sink, a jump-mode ManualClock whose wait hook records
 * each wait's length and can run a test hook, a fake capturer, an injector that always fails, and
 * a recorder of link states. A run ends when the test cancels the shared context, usually from
 * inside the script or a host callback, and RunToEnd bounds each run at 60 s.
 */
#include "host/relay_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "net/http_server.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "host/fakes.h"
#include "support/manual_clock.h"
#include "stream/frame.h"
#include "support/fake_capturer.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// A session ID in hex, sent in viewer-join and expected back in route-ready and inside each
// wrapped frame.
const std::string kSession = "00112233445566778899AABBCCDDEEFF0011223344556677";

// A relay service on 127.0.0.1 whose "/ws/agent" follows a script: each
// connection's registration is recorded and the script, given the
// connection's number (from 1), says what the service does next. The
// connection closes when the script returns.
class ScriptedRelay {
 public:
  using Script = std::function<void(int n, net::Connection& conn, const protocol::Registration& reg)>;

  // The handler runs once per accepted connection; the number is taken under mu_, so connections
  // get distinct numbers from 1 in the order their registrations were recorded.
  explicit ScriptedRelay(Script script) : script_(std::move(script)) {
    server_.HandleWebSocket(std::string(protocol::kAgentPath), [this](net::WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      auto first = (*conn)->Read();
      if (!first) return;
      auto reg = protocol::DecodeRegistration(first->data);
      // ASSERT_TRUE here returns only from the handler lambda: the failure is recorded, the script
      // is skipped and the connection closes.
      ASSERT_TRUE(reg) << first->data;
      int n;
      {
        std::lock_guard lock(mu_);
        registrations_.push_back(*reg);
        n = static_cast<int>(registrations_.size());
      }
      script_(n, **conn, *reg);
    });
    // Listening on port 0 picks a free port before Serve starts, so Url() is usable as soon as the
    // constructor returns.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this, ctx = ctx_.first] { (void)server_.Serve(ctx); });
  }
  // Cancelling first is what makes Serve return; joining without it would block for good.
  ~ScriptedRelay() {
    ctx_.second();
    thread_.join();
  }

  std::string Url() const { return "http://" + server_.Address(); }
  std::vector<protocol::Registration> Registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }

  // The ASSERT returns only from Reply, so a script that calls it carries on after a failed send.
  static void Reply(net::Connection& conn, const Json& j) { ASSERT_TRUE(conn.SendText(j.dump())); }
  static void Register(net::Connection& conn, const std::string& id) {
    // The reply tests use as a successful registration under the given ID.
    Reply(conn, {{"type", "registered"}, {"deviceId", id}, {"sessionFrames", true}});
  }
  // Reads until the host closes the connection (or 30 s pass).
  static void Drain(net::Connection& conn) {
    // Real steady-clock time, not the fixture's ManualClock, so the bound holds even while the
    // host's clock stands still.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && conn.Read()) {
    }
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<protocol::Registration> registrations_;
  // Declared before server_ and thread_, so the context exists when the constructor's thread
  // captures ctx_.first.
  std::pair<Context, Context::CancelFunc> ctx_ = Context::WithCancel(Context::Background());
  net::HttpServer server_;
  std::thread thread_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines are stored under mu_ because the host logs from its own threads while CountLogs reads
    // from the test thread.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    env_.clock = &clock_;
    // The hook is copied under mu_ and run after releasing it, so a hook that calls Waits() or
    // Stop() does not lock the non-recursive mutex twice.
    clock_.on_wait = [this](Clock::duration d) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        hook = on_wait_;
      }
      if (hook) hook();
    };
    env_.capturer = [this]() -> Result<std::unique_ptr<capture::Capturer>> {
      auto c = std::make_unique<qv::test::FakeCapturer>(captures_, 64, 48);
      c->change = [](int n, Image& img) { img.data()[(n % 48) * img.stride()] ^= 0xFF; };
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };
    // Every injector request fails, so no test here depends on input reaching a display.
    env_.injector = []() -> Result<std::unique_ptr<input::Injector>> { return Fail("input: no display in tests"); };
    env_.console = nullptr;
    opt_.context = ctx_.first;
    opt_.password = "12345678";
    opt_.on_link = [this](HostLink link) {
      std::lock_guard lock(mu_);
      links_.push_back(link);
    };
  }
  void TearDown() override {
    // Cancelling ends any run or relay script still waiting on the context; output goes back to
    // stderr only after that.
    ctx_.second();
    log::SetOutput(stderr);
  }

  // Runs to the end, which the test brings about; fails the test if that
  // takes more than 60 s.
  Result<void> RunToEnd(const std::string& url) {
    opt_.server_url = url;
    // launch::async puts the host on its own thread, so the test thread can time it out.
    auto done = std::async(std::launch::async, [this] { return host::RunRelayHost(opt_, env_); });
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end";
      // get() below still waits for the run to return, so this only helps a run that honours
      // cancellation.
      ctx_.second();
    }
    return done.get();
  }
  void Stop() { ctx_.second(); }

  int CountLogs(std::string_view needle) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // How long each wait of the host was set to last, in order.
  std::vector<Clock::duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<HostLink> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

  // A cancelled context stays cancelled, so a test that runs the host more than once replaces ctx_
  // and opt_.context each time.
  std::pair<Context, Context::CancelFunc> ctx_ = Context::WithCancel(Context::Background());
  RelayOptions opt_;
  RelayEnvironment env_;
  // Time moves only when the host waits; a wait nothing ends within the
  // grace (none unless a test sets one) has taken its whole time.
  qv::test::ManualClock clock_{qv::test::ManualClock::Mode::kJump};
  std::function<void()> on_wait_;  // runs on the waiting thread as a wait begins
  std::vector<Clock::duration> waits_;
  qv::test::CaptureCounts captures_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<HostLink> links_;
};

// Traced: connections 1 to 6 are refused, with waits 1, 2, 4, 8, 15, 15 s (doubling, capped at
// 15); connection 7 registers and its session lasts 61 s, so the next wait starts over at 1 s;
// connection 8 is refused and the eighth wait (2 s) stops the run, so there are eight
// registrations.
TEST_F(RunTest, BacksOffAndStartsOverAfterAStableSession) {
  ScriptedRelay relay([&](int n, net::Connection& c, const protocol::Registration& reg) {
    if (n != 7) return ScriptedRelay::Reply(c, {{"type", "error"}, {"msg", "nope"}});
    ScriptedRelay::Register(c, reg.device_id);
    clock_.Advance(61s);
  });
  opt_.device_id = "100200";
  on_wait_ = [&] {
    if (Waits().size() == 8) Stop();
  };
  ASSERT_TRUE(RunToEnd(relay.Url()));
  using std::chrono::seconds;
  const std::vector<Clock::duration> want = {seconds(1),  seconds(2),  seconds(4), seconds(8),
                                             seconds(15), seconds(15), seconds(1), seconds(2)};
  EXPECT_EQ(Waits(), want);
  // No attempt after the context ended during the wait.
  EXPECT_EQ(relay.Registrations().size(), 8u);
  // Connections 5 and 6 were each followed by the capped 15 s wait.
  EXPECT_EQ(CountLogs("relay: 连接断开: registration failed: nope，15s 后重连"), 2);
  EXPECT_EQ(CountLogs("relay: 设备 ID = 100200"), 1);
  auto links = Links();
  ASSERT_GE(links.size(), 4u);
  // The first two states are connecting and then reconnecting after the first refusal; only
  // connection 7 ever reaches online.
  EXPECT_EQ((std::vector<HostLink>(links.begin(), links.begin() + 2)),
            (std::vector<HostLink>{HostLink::kConnecting, HostLink::kReconnecting}));
  EXPECT_EQ(std::count(links.begin(), links.end(), HostLink::kOnline), 1);
}

TEST_F(RunTest, RefusedRegistrationsAreRetried) {
  // A refusal with a message, a registered reply with an empty ID, and a reply with no type; each
  // must cost exactly one retry after 1 s.
  const Json refusals[] = {
      {{"type", "error"}, {"msg", "wrong password"}},
      {{"type", "registered"}, {"deviceId", ""}, {"msg", ""}},
      {{"deviceId", "5"}},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    ctx_ = Context::WithCancel(Context::Background());
    opt_.context = ctx_.first;
    ScriptedRelay relay([&](int n, net::Connection& c, const protocol::Registration&) {
      if (n == 1) return ScriptedRelay::Reply(c, refusal);
      ScriptedRelay::Register(c, "5");
      Stop();
      // Holding the connection open until the host closes it means the run ends through Stop, not
      // through the service hanging up.
      ScriptedRelay::Drain(c);
    });
    ASSERT_TRUE(RunToEnd(relay.Url()));
    EXPECT_EQ(relay.Registrations().size(), 2u);
    // Replies without "msg" are expected to log an empty reason.
    EXPECT_EQ(CountLogs("relay: 连接断开: registration failed: " + refusal.value("msg", "") + "，1s 后重连"), 1);
    std::lock_guard lock(mu_);
    // Cleared so the next refusal's count starts from zero.
    logs_.clear();
  }
}

TEST_F(RunTest, PersistsAnAssignedIdAndItsSecretOnceAndRegistersWithThem) {
  std::vector<std::pair<std::string, std::string>> persisted;
  std::vector<std::pair<std::string, std::string>> registered;
  // An empty password makes the host generate one, checked below to be eight digits.
  opt_.password = "";
  opt_.persist_id = [&](const std::string& id, const std::string& secret) -> Result<void> {
    persisted.emplace_back(id, secret);
    return {};
  };
  opt_.on_registered = [&](const std::string& id, const std::string& password) {
    registered.emplace_back(id, password);
    if (registered.size() == 2) Stop();
  };
  ScriptedRelay relay([&](int n, net::Connection& c, const protocol::Registration&) {
    // The secret comes once, with the new ID; later replies only confirm.
    if (n == 1) {
      ScriptedRelay::Reply(c, {{"type", "registered"}, {"deviceId", "777001"}, {"deviceSecret", "s3cret"}});
    } else {
      ScriptedRelay::Register(c, "777001");
    }
    // The first session ends when the service closes it.
    if (n == 2) ScriptedRelay::Drain(c);
  });
  ASSERT_TRUE(RunToEnd(relay.Url()));
  auto regs = relay.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  // The first registration has neither ID nor secret; the second carries both from the first
  // reply.
  EXPECT_EQ(regs[0].device_id, "");
  EXPECT_EQ(regs[0].device_secret, "");
  EXPECT_EQ(regs[1].device_id, "777001");
  EXPECT_EQ(regs[1].device_secret, "s3cret");
  EXPECT_EQ(persisted, (std::vector<std::pair<std::string, std::string>>{{"777001", "s3cret"}}));
  // One password for the whole run, made of 8 digits, handed only to the callback.
  EXPECT_TRUE(std::regex_match(regs[0].password, std::regex("[0-9]{8}"))) << regs[0].password;
  EXPECT_EQ(regs[1].password, regs[0].password);
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0], std::make_pair(std::string("777001"), regs[0].password));
  // Neither the generated password nor the secret may appear in any log line.
  EXPECT_EQ(CountLogs(regs[0].password), 0);
  EXPECT_EQ(CountLogs("s3cret"), 0);
}

// The host starts as 111 with secret "old"; the service assigns 222 without a secret, so "222" is
// persisted with an empty secret although the registration itself sent "old".
TEST_F(RunTest, ANewIdDropsTheSecretOfTheOldOne) {
  std::vector<std::pair<std::string, std::string>> persisted;
  opt_.device_id = "111";
  opt_.device_secret = "old";
  opt_.persist_id = [&](const std::string& id, const std::string& secret) -> Result<void> {
    persisted.emplace_back(id, secret);
    return {};
  };
  opt_.on_registered = [&](const std::string&, const std::string&) { Stop(); };
  ScriptedRelay relay([&](int, net::Connection& c, const protocol::Registration&) { ScriptedRelay::Register(c, "222"); });
  ASSERT_TRUE(RunToEnd(relay.Url()));
  ASSERT_EQ(relay.Registrations().size(), 1u);
  EXPECT_EQ(relay.Registrations()[0].device_secret, "old");
  EXPECT_EQ(persisted, (std::vector<std::pair<std::string, std::string>>{{"222", ""}}));
}

TEST_F(RunTest, FailureToPersistTheIdEndsRun) {
  opt_.persist_id = [](const std::string&, const std::string&) -> Result<void> { return Fail("disk full"); };
  ScriptedRelay relay([&](int, net::Connection& c, const protocol::Registration&) { ScriptedRelay::Register(c, "9"); });
  auto r = RunToEnd(relay.Url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "persist assigned device ID: disk full");
  EXPECT_EQ(relay.Registrations().size(), 1u);
  // No wait was recorded, so the run ended at once on the persist error instead of retrying.
  EXPECT_TRUE(Waits().empty());
}

TEST_F(RunTest, ShowsAGeneratedPasswordOnTheConsoleOnlyOnce) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  env_.console = console;
  opt_.password = "";
  // The first connection is refused and the second accepted, so the password is in play across two
  // registrations.
  ScriptedRelay relay([&](int n, net::Connection& c, const protocol::Registration&) {
    if (n == 1) return ScriptedRelay::Reply(c, {{"type", "error"}, {"msg", "busy"}});
    ScriptedRelay::Register(c, "1");
    Stop();
    ScriptedRelay::Drain(c);
  });
  ASSERT_TRUE(RunToEnd(relay.Url()));
  std::rewind(console);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, console)) text += buf;
  std::fclose(console);
  const std::string password = relay.Registrations().at(0).password;
  // ECMAScript ^ and $ match only at the start and end of the whole text here, so the console must
  // hold exactly this one timestamped line.
  EXPECT_TRUE(
      std::regex_search(text, std::regex("^[0-9/]{10} [0-9:]{8} qvagent relay: 访问密码 = " + password + "\n$")))
      << text;
  EXPECT_EQ(CountLogs(password), 0);
}

TEST_F(RunTest, AnOversizedMessageEndsTheSessionAndItReconnects) {
  std::optional<uint16_t> close_code;
  bool sent_whole = false;
  ScriptedRelay relay([&](int n, net::Connection& c, const protocol::Registration&) {
    ScriptedRelay::Register(c, "1");
    if (n == 1) {
      // The host may close before the last byte is written.
      sent_whole = c.SendText(std::string(200000, 'x')).has_value();
      ScriptedRelay::Drain(c);
      close_code = c.PeerCloseCode();
      return;
    }
    Stop();
    ScriptedRelay::Drain(c);
  });
  ASSERT_TRUE(RunToEnd(relay.Url()));
  EXPECT_EQ(relay.Registrations().size(), 2u);
  // The close code is checked only when the whole message was written, since the host may close
  // mid-write.
  if (sent_whole) {
    EXPECT_EQ(close_code, 1009);
  }
  // A single 1 s wait: the oversized message ended the session, and reconnecting followed the
  // first backoff step.
  EXPECT_EQ(Waits(), std::vector<Clock::duration>{std::chrono::seconds(1)});
}

TEST_F(RunTest, StreamsWrappedFramesToAJoinedViewer) {
  // The stream loop confirms stops from its own thread, in real time.
  clock_.grace = 20s;
  std::string route_ready;
  std::string frame;
  ScriptedRelay relay([&](int, net::Connection& c, const protocol::Registration&) {
    ScriptedRelay::Register(c, "1");
    ScriptedRelay::Reply(
        c, {{"type", "viewer-join"}, {"sessionId", kSession}, {"mode", "balanced"}, {"protocol", 2}, {"p2p", false}});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (frame.empty() && std::chrono::steady_clock::now() < deadline) {
      auto m = c.Read();
      if (!m) break;
      if (m->kind == net::MessageKind::kBinary) {
        frame = m->data;
      } else if (route_ready.empty()) {
        route_ready = m->data;
      }
    }
    // Stopping after the first frame ends the run while the session is streaming.
    Stop();
    ScriptedRelay::Drain(c);
  });
  ASSERT_TRUE(RunToEnd(relay.Url()));
  ASSERT_TRUE(protocol::DecodeMessage(route_ready)) << route_ready;
  EXPECT_EQ(protocol::DecodeMessage(route_ready).value(),
            protocol::Message(protocol::RouteReady{kSession, protocol::Route::kRelay}));
  // The frame must be longer than the wrapper and stream header together, so it holds at least one
  // byte of image data.
  ASSERT_GT(frame.size(), protocol::kWrapperSize + stream::kHeaderSize);
  auto unwrapped = protocol::UnwrapFrame(AsBytes(frame));
  ASSERT_TRUE(unwrapped) << unwrapped.error().message();
  // kSession is decoded and re-encoded so the comparison holds whatever letter case HexEncode
  // writes.
  EXPECT_EQ(unwrapped->session_id, HexEncode(HexDecode(kSession).value()));
  auto header = stream::ParseHeader(unwrapped->frame);
  ASSERT_TRUE(header);
  // The first frame a viewer receives is a whole frame.
  EXPECT_TRUE(header->Whole());
  // The capturer was closed on the stream loop's way out.
  EXPECT_GE(captures_.closes.load(), 1);
}

}  // namespace
}  // namespace qv::host
