#include "qvrelay/hub/hub.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "fake_link.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace qv::hub {
namespace {

using namespace std::chrono_literals;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([](std::string_view) {});
    store_ = store::OpenSqlite((dir_.path() / "relay.db").string()).value();
    hub_ = std::make_unique<Hub>(*store_, clock_);
  }
  void TearDown() override { log::SetOutput(stderr); }

  std::shared_ptr<FakeLink> Host(const std::string& id = "", const std::string& password = "12345678",
                                 bool frames = true) {
    auto host = std::make_shared<FakeLink>();
    hub_->RegisterHost(host, protocol::Encode(protocol::Registration{
                                 .device_id = id, .password = password, .name = "pc", .session_frames = frames}));
    return host;
  }
  static std::string IdOf(const FakeLink& host) { return host.Last("registered").value("deviceId", ""); }

  std::shared_ptr<FakeLink> Viewer(const std::string& id, const std::string& password = "12345678",
                                   const std::string& address = "192.0.2.9") {
    auto viewer = std::make_shared<FakeLink>(address);
    hub_->JoinViewer(viewer, protocol::Encode(protocol::Join{.device_id = id, .password = password, .mode = "smooth"}));
    return viewer;
  }

  test::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Hub> hub_;
  qv::test::ManualClock clock_;
};

TEST_F(HubTest, IdsAreIssuedKeptOnlyWhenIssuedAndFreeAndNeverTakenOver) {
  auto first = Host();
  const std::string id = IdOf(*first);
  ASSERT_EQ(id.size(), 9u);
  EXPECT_EQ(first->Last("registered").value("sessionFrames", false), true);

  // Online elsewhere: the newcomer gets another ID, the first keeps its own.
  auto replay = Host(id);
  EXPECT_NE(IdOf(*replay), id);
  EXPECT_FALSE(first->closed);

  // An ID this service never issued is not honoured.
  auto picked = Host("000000001");
  EXPECT_NE(IdOf(*picked), "000000001");

  // Once the holder is gone, presenting the issued ID keeps it.
  hub_->HostClosed(*first);
  auto back = Host(id);
  EXPECT_EQ(IdOf(*back), id);
  EXPECT_EQ(hub_->Counts().first, 3u);
}

TEST_F(HubTest, MalformedRegistrationsAndJoinsAreRefusedInChinese) {
  struct Case {
    bool host;
    std::string text;
    std::string msg;
  } cases[] = {
      {true, "not json", "注册信息无效"},
      {true, R"({"deviceId":5})", "注册信息无效"},
      {true, R"({"password":""})", "访问密码不能为空"},
      {false, R"({"deviceId":""})", "连接请求无效"},
      {false, R"({"deviceId":"123456789","password":"x"})", "设备不在线，请确认设备 ID"},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<FakeLink>();
    bool admitted = c.host ? hub_->RegisterHost(link, c.text) : hub_->JoinViewer(link, c.text);
    EXPECT_FALSE(admitted) << c.text;
    EXPECT_EQ(link->Last("error").value("msg", ""), c.msg) << c.text;
    EXPECT_EQ(link->closed, 1008) << c.text;
  }
}

TEST_F(HubTest, WrongPasswordsAreBlockedAfterFiveAndTheBlockDoubles) {
  auto host = Host();
  const std::string id = IdOf(*host);
  for (int i = 0; i < 5; ++i) {
    auto v = Viewer(id, "wrong");
    EXPECT_EQ(v->Last("error").value("msg", ""), "访问密码错误");
  }
  // Blocked even with the right password, from this address.
  auto blocked = Viewer(id);
  EXPECT_EQ(blocked->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  clock_.Advance(10s);
  for (int i = 0; i < 5; ++i) Viewer(id, "wrong", "198.51.100." + std::to_string(i));
  // The device is blocked for every address now, twice as long.
  auto elsewhere = Viewer(id, "12345678", "203.0.113.5");
  EXPECT_EQ(elsewhere->Last("error").value("msg", ""), "密码错误次数过多，请在 20 秒后重试");
  clock_.Advance(20s);
  auto ok = Viewer(id, "12345678", "203.0.113.5");
  EXPECT_EQ(ok->Types().front(), "ready");
}

TEST_F(HubTest, WrongPasswordsFromOneIPv6Slash64CountTogether) {
  auto guessed = Host();
  for (int i = 1; i <= 5; ++i) Viewer(IdOf(*guessed), "wrong", "2001:db8:1:2::" + std::to_string(i));
  // Another device, so that only the address's block applies.
  auto other = Host();
  const std::string id = IdOf(*other);
  auto same = Viewer(id, "12345678", "2001:db8:1:2:abcd::1");
  EXPECT_EQ(same->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  auto next = Viewer(id, "12345678", "2001:db8:1:3::1");
  EXPECT_EQ(next->Types().front(), "ready") << "another /64 is another source";
}

TEST_F(HubTest, FirstViewerControlsOthersWaitAndInterruptMovesControl) {
  auto host = Host();
  const std::string id = IdOf(*host);
  host->Clear();

  auto a = Viewer(id);
  ASSERT_EQ(a->Types(), (std::vector<std::string>{"ready", "session-state"}));
  const std::string session_a = a->Last("ready").value("sessionId", "");
  EXPECT_EQ(session_a.size(), 48u);
  EXPECT_EQ(a->Last("ready").value("p2p", false), true);
  EXPECT_EQ(a->Last("session-state"), (Json{{"type", "session-state"}, {"connections", 1}, {"controlling", true}}));
  Json join = host->Last("viewer-join");
  EXPECT_EQ(join.value("sessionId", ""), session_a);
  EXPECT_EQ(join.value("mode", ""), "smooth");
  EXPECT_EQ(join.value("protocol", 0), 2);

  auto b = Viewer(id);
  EXPECT_EQ(b->Types(), (std::vector<std::string>{"busy", "session-state"}));
  EXPECT_EQ(b->Last("session-state").value("controlling", true), false);
  EXPECT_EQ(a->Last("session-state").value("connections", 0), 2);

  // Only the controller reaches the host; the host answers the controller.
  host->Clear();
  hub_->ViewerText(*b, R"({"type":"frame-ack","seq":1})");
  EXPECT_TRUE(host->texts.empty());
  hub_->ViewerText(*a, R"({"type":"frame-ack","seq":1})");
  EXPECT_EQ(host->texts, (std::vector<std::string>{R"({"type":"frame-ack","seq":1})"}));
  hub_->HostText(*host, R"({"type":"latency-pong","seq":3})");
  EXPECT_EQ(a->texts.back(), R"({"type":"latency-pong","seq":3})");

  a->Clear();
  b->Clear();
  host->Clear();
  hub_->ViewerText(*b, R"({"type":"interrupt-others"})");
  EXPECT_EQ(a->Types(), (std::vector<std::string>{"busy", "session-state"}));
  EXPECT_EQ(host->Types(), (std::vector<std::string>{"viewer-gone", "viewer-join"}));
  EXPECT_EQ(b->Types(), (std::vector<std::string>{"ready", "session-state"}));
  const std::string session_b = b->Last("ready").value("sessionId", "");
  EXPECT_NE(session_b, session_a);
  EXPECT_EQ(host->Last("viewer-join").value("sessionId", ""), session_b);
  EXPECT_EQ(b->Last("session-state").value("controlling", false), true);

  // The controller leaving ends the session on the host.
  host->Clear();
  hub_->ViewerClosed(*b);
  EXPECT_EQ(host->Types(), (std::vector<std::string>{"viewer-gone"}));
  EXPECT_EQ(a->Last("session-state"), (Json{{"type", "session-state"}, {"connections", 1}, {"controlling", false}}));
}

TEST_F(HubTest, FramesNeedTheCurrentLeaseAndArriveUnwrapped) {
  auto host = Host();
  const std::string id = IdOf(*host);
  auto a = Viewer(id);
  const std::string old_session = a->Last("ready").value("sessionId", "");
  auto wrap = [](const std::string& session, const std::string& frame) {
    Bytes out;
    EXPECT_TRUE(protocol::WrapFrame(session, AsBytes(frame), out));
    return std::make_shared<const std::string>(out.begin(), out.end());
  };
  hub_->HostBinary(*host, wrap(old_session, "frame-1"));
  EXPECT_EQ(a->binaries, (std::vector<std::string>{"frame-1"}));

  auto b = Viewer(id);
  hub_->ViewerText(*b, R"({"type":"interrupt-others"})");
  const std::string new_session = b->Last("ready").value("sessionId", "");
  hub_->HostBinary(*host, wrap(old_session, "late frame of the old session"));
  hub_->HostBinary(*host, std::make_shared<const std::string>("bare"));
  hub_->HostBinary(*host, wrap(new_session, "frame-2"));
  EXPECT_EQ(b->binaries, (std::vector<std::string>{"frame-2"}));
  EXPECT_EQ(a->binaries.size(), 1u);
}

TEST_F(HubTest, DisconnectViewerAndHostLeavingEndViewersWithATextEach) {
  auto host = Host();
  const std::string id = IdOf(*host);
  auto a = Viewer(id);
  auto b = Viewer(id);
  host->Clear();
  hub_->HostText(*host, R"({"type":"disconnect-viewer"})");
  EXPECT_EQ(a->Last("error").value("msg", ""), "被控端已断开本次连接");
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(host->texts.empty()) << "the host ended the session itself";
  EXPECT_FALSE(b->closed);

  hub_->HostClosed(*host);
  EXPECT_EQ(b->Last("error").value("msg", ""), "被控端已离线");
  EXPECT_TRUE(b->closed);
  hub_->ViewerClosed(*a);
  hub_->ViewerClosed(*b);
  EXPECT_EQ(hub_->Counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(HubTest, DirectRouteIsOfferedOnlyWhenBothSidesAllowIt) {
  auto host = std::make_shared<FakeLink>();
  hub_->RegisterHost(host, protocol::Encode(protocol::Registration{.password = "1", .p2p = false}));
  auto v = std::make_shared<FakeLink>();
  hub_->JoinViewer(v, protocol::Encode(protocol::Join{.device_id = IdOf(*host), .password = "1"}));
  EXPECT_EQ(v->Last("ready").value("p2p", true), false);
  EXPECT_EQ(host->Last("viewer-join").value("p2p", true), false);
  EXPECT_EQ(host->Last("viewer-join").value("mode", ""), "balanced");
}

}  // namespace
}  // namespace qv::hub
