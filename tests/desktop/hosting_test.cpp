/*
 * Tests HostingLoop: how the reports of its host become a HostingView, how pausing, resuming and
 * settings restart the host, and how failures and the app's end are handled. Plain tests also
 * cover StatusText, IncomingText and Normalize. The fixture's loop starts one host at once with
 * fps 15 and input allowed. Its post callback counts posts and notifies, so WaitView re-checks
 * View on each post. Tests call the first host's callbacks directly and read View right after.
 */
#include "desktop/model/hosting.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fake_hosts.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

class HostingLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RelayOptions o;
    o.server_url = "http://127.0.0.1:1";
    o.stream.fps = 15;
    o.allow_input = true;
    // The post callback only counts and notifies; WaitView relies on it to know when to look at
    // View again.
    loop_ = std::make_unique<HostingLoop>(app_.first, o, hosts_.Runner(), [this] {
      {
        std::lock_guard lock(mu_);
        ++posts_;
      }
      cv_.notify_all();
    });
  }
  // Cancels before resetting the loop so that the fake host's Wait returns.
  void TearDown() override {
    app_.second();
    loop_.reset();
  }

  // Waits until the view satisfies `pred`.
  bool WaitView(const std::function<bool(const HostingView&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(loop_->View()); });
  }
  // What the first host's callbacks report, as the relay host would.
  const host::RelayOptions& First() {
    first_ = hosts_.Started(0);
    return first_;
  }

  std::pair<Context, Context::CancelFunc> app_ = Context::WithCancel(Context::Background());
  FakeHosts hosts_;
  std::unique_ptr<HostingLoop> loop_;
  host::RelayOptions first_;
  std::mutex mu_;
  std::condition_variable cv_;
  int posts_ = 0;
};

TEST_F(HostingLoopTest, PausingAndResumingKeepsTheConfirmedIdentity) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  // Before any report the view is default-constructed, which reads as the starting state.
  EXPECT_EQ(loop_->View(), HostingView{});
  EXPECT_EQ(StatusText(loop_->View()), "正在启动");
  First().on_registered("123456789", "24681357");
  First().on_link(host::HostLink::kOnline);
  EXPECT_EQ(loop_->View(),
            (HostingView{.device_id = "123456789", .password = "24681357", .phase = HostingPhase::kOnline}));

  // Pausing keeps the id and password confirmed at registration, so the restarted host is given
  // them again.
  loop_->SetHosting(false);
  ASSERT_TRUE(WaitView([](const HostingView& v) { return v.phase == HostingPhase::kPaused; }));
  EXPECT_TRUE(hosts_.WaitFor(1, 0));

  loop_->SetHosting(true);
  ASSERT_TRUE(hosts_.WaitFor(2, 1));
  EXPECT_EQ(hosts_.Started(1).device_id, "123456789");
  EXPECT_EQ(hosts_.Started(1).password, "24681357");
}

// Without a registration the restarted host gets empty credentials.
TEST_F(HostingLoopTest, RestartBeforeRegistrationHasNoIdentity) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  loop_->SetHosting(false);
  loop_->SetHosting(true);
  ASSERT_TRUE(hosts_.WaitFor(2, 1));
  EXPECT_EQ(hosts_.Started(1).device_id, "");
  EXPECT_EQ(hosts_.Started(1).password, "");
}

TEST_F(HostingLoopTest, TheHostsReportsBecomeTheView) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  using R = host::SendRoute;
  // An empty optional clears the session, just as the two routes set it.
  for (auto route : {std::optional(R::kRelay), std::optional(R::kDirect), std::optional<R>()}) {
    First().on_session(route);
    EXPECT_EQ(loop_->View().session, route);
  }
  // The host reports a pause in whole minutes: 2 minutes becomes 2.
  First().on_access_paused(std::chrono::minutes(2));
  EXPECT_EQ(loop_->View().access_paused_minutes, 2);
  First().on_session(R::kRelay);
  EXPECT_EQ(loop_->View().access_paused_minutes, 0) << "a viewer got in";
  First().on_link(host::HostLink::kReconnecting);
  EXPECT_EQ(loop_->View().phase, HostingPhase::kReconnecting);
  std::lock_guard lock(mu_);
  // Six reports were made; at least four posts reached the callback.
  EXPECT_GE(posts_, 4);
}

TEST(HostingTextTest, EachStateHasItsWords) {
  using R = host::SendRoute;
  using P = HostingPhase;
  const struct {
    HostingView view;
    std::string status, incoming;
  } cases[] = {
      {{}, "正在启动", "等待授权连接"},
      {{.phase = P::kConnecting}, "正在连接服务器", "等待授权连接"},
      {{.phase = P::kOnline, .session = R::kRelay}, "在线，等待授权连接", "正在被远程控制（服务器中继）"},
      {{.phase = P::kOnline, .session = R::kDirect}, "在线，等待授权连接", "正在被远程控制（加密直连）"},
      {{.phase = P::kOnline, .session = R::kTrying}, "在线，等待授权连接", "正在被远程控制（正在建立连接）"},
      {{.phase = P::kReconnecting}, "连接断开，正在重连", "等待授权连接"},
      {{.phase = P::kOnline, .access_paused_minutes = 4}, "在线，等待授权连接", "多次密码错误，已暂停接受连接 4 分钟"},
      {{.phase = P::kPaused}, "已暂停远程访问", "远程访问已关闭"},
      {{.phase = P::kFailed, .error = "listen: address in use"}, "启动失败：listen: address in use", "等待授权连接"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(c.view), c.status);
    EXPECT_EQ(IncomingText(c.view), c.incoming) << c.status;
  }
}

TEST_F(HostingLoopTest, SettingsRestartARunningHostAndLeaveAPausedOnePaused) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  // Out-of-range values are clamped: fps 0 becomes 1, width 100000 becomes 16384 and kbps 50
  // becomes 128.
  loop_->ApplySettings({.fps = 0, .max_width = 100000, .max_kbps = 50, .relay_only = true, .view_only = true}, true);
  ASSERT_TRUE(hosts_.WaitFor(2, 1));
  const auto restarted = hosts_.Started(1);
  EXPECT_EQ(restarted.stream.fps, 1);
  EXPECT_EQ(restarted.stream.max_width, 16384);
  EXPECT_EQ(restarted.stream.max_kbps, 128);
  EXPECT_TRUE(restarted.disable_p2p);
  EXPECT_FALSE(restarted.allow_input);

  loop_->SetHosting(false);
  ASSERT_TRUE(WaitView([](const HostingView& v) { return v.phase == HostingPhase::kPaused; }));
  // A request made while paused with false starts no host; the barrier's count of 2 shows that.
  loop_->ApplySettings({.fps = 30}, false);
  ASSERT_TRUE(WaitView([](const HostingView& v) { return v.phase == HostingPhase::kPaused; }));
  EXPECT_EQ(StartsBeforeBarrier(*loop_, hosts_), 2u);
}

TEST_F(HostingLoopTest, AHostThatFailsIsShownAndNotRestarted) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  // The next start returns this error at once, and the view shows it as kFailed.
  hosts_.FailNext("listen: address in use");
  loop_->SetHosting(true);
  ASSERT_TRUE(WaitView(
      [](const HostingView& v) { return v.phase == HostingPhase::kFailed && v.error == "listen: address in use"; }));
  // Only the next request starts a host again.
  EXPECT_EQ(StartsBeforeBarrier(*loop_, hosts_), 2u);
}

TEST_F(HostingLoopTest, EndingTheApplicationStopsTheHost) {
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  // Cancelling the app context ends the running host without any request.
  app_.second();
  EXPECT_TRUE(hosts_.WaitFor(1, 0));
}

// Each case checks the clamped ranges: fps 1 to 60, width 320 to 16384, kbps 128 to 100000. An
// unknown theme becomes "light" and an unknown mode "balanced"; valid values pass through
// unchanged.
TEST(SettingsTest, NormalizeBringsValuesIntoRange) {
  const struct {
    Settings in, out;
  } cases[] = {
      {{.theme = "blue", .mode = "fast", .fps = 0, .max_width = 100000, .max_kbps = 50},
       {.theme = "light", .mode = "balanced", .fps = 1, .max_width = 16384, .max_kbps = 128}},
      {{.theme = "dark", .mode = "smooth", .fps = 61, .max_width = 319, .max_kbps = 100001},
       {.theme = "dark", .mode = "smooth", .fps = 60, .max_width = 320, .max_kbps = 100000}},
      {{.theme = "system", .mode = "detail", .fps = 15, .max_width = 1600, .max_kbps = 3000, .relay_only = true},
       {.theme = "system", .mode = "detail", .fps = 15, .max_width = 1600, .max_kbps = 3000, .relay_only = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.out) << c.in.theme;
}

}  // namespace
}  // namespace qv::desktop
