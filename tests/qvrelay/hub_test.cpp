/*
 * Drives the relay's Hub directly, with FakeLink objects as hosts and viewers, a SQLite store in a
 * temporary directory and a manually advanced clock. Helpers encode registration and join messages
 * into the hub, and each test reads back the JSON texts, binaries and close codes every link
 * recorded. Cases cover who may keep a device ID, limits on names and new IDs, pruning of unseen
 * devices, blocking repeated wrong passwords per address and per IPv6 /64, which viewer controls a
 * host and how control moves, frame routing by session, end-to-end hosts, and owner claims a host
 * presents.
 */
#include "qvrelay/hub/hub.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "fake_link.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "protocol/viewer_requests.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace qv::hub {
namespace {

using namespace std::chrono_literals;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards every log line for these tests.
    log::SetSink([](std::string_view) {});
    store_ = store::OpenSqlite((dir_.path() / "relay.db").string()).value();
    hub_ = std::make_unique<Hub>(*store_, clock_);
  }
  void TearDown() override { log::SetOutput(stderr); }

  std::shared_ptr<FakeLink> Host(const std::string& id = "", const std::string& password = "12345678",
                                 bool frames = true) {
    return Claim({.device_id = id, .password = password, .name = "pc", .session_frames = frames});
  }
  std::shared_ptr<FakeLink> Claim(const protocol::Registration& reg, const std::string& address = "192.0.2.1") {
    auto host = std::make_shared<FakeLink>(address);
    // The return value is ignored; outcomes are read from the link's texts.
    hub_->RegisterHost(host, protocol::Encode(reg));
    return host;
  }
  // Both read the newest "registered" message and give "" when there is none, e.g. after a refused
  // registration, or when the secret is not reissued.
  static std::string IdOf(const FakeLink& host) { return host.Last("registered").value("deviceId", ""); }
  static std::string SecretOf(const FakeLink& host) { return host.Last("registered").value("deviceSecret", ""); }
  // Expects the lookup to succeed and find the device.
  std::string StoredName(const std::string& id) { return store_->FindDevice(id).value().value().name; }

  std::shared_ptr<FakeLink> Viewer(const std::string& id, const std::string& password = "12345678",
                                   const std::string& address = "192.0.2.9") {
    auto viewer = std::make_shared<FakeLink>(address);
    // Every viewer asks for "smooth" mode.
    hub_->JoinViewer(viewer, protocol::Encode(protocol::Join{.device_id = id, .password = password, .mode = "smooth"}));
    return viewer;
  }

  test::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Hub> hub_;
  qv::test::ManualClock clock_;
};

TEST_F(HubTest, AnIdIsKeptOnlyWithTheSecretIssuedForIt) {
  auto owner = Claim({.device_id = "", .password = "12345678", .name = "owner pc"});
  const std::string id = IdOf(*owner);
  const std::string secret = SecretOf(*owner);
  // IDs are nine characters and secrets 64.
  ASSERT_EQ(id.size(), 9u);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(owner->Last("registered").value("sessionFrames", false), true);
  auto viewer = Viewer(id);
  ASSERT_EQ(viewer->Types().front(), "ready");

  // Impostors get an ID of their own and touch nothing of the owner's,
  // whether the owner is online or not.
  auto check_impostor = [&](const protocol::Registration& reg, const char* what) {
    // All impostors come from one other address, so their new IDs count against that address, not
    // the owner's.
    auto impostor = Claim(reg, "203.0.113.66");
    EXPECT_NE(IdOf(*impostor), id) << what;
    EXPECT_NE(SecretOf(*impostor), secret) << what;
    EXPECT_EQ(StoredName(id), "owner pc") << what;
  };
  check_impostor({.device_id = id, .password = "1", .name = "evil"}, "online, no secret");
  check_impostor({.device_id = id, .password = "1", .name = "evil", .device_secret = "00"}, "online, wrong secret");
  // The impostors neither closed the owner's link nor its viewer's.
  EXPECT_FALSE(owner->closed);
  EXPECT_FALSE(viewer->closed);
  // An ID the hub never issued is not handed out on request either.
  check_impostor({.device_id = "000000001", .password = "1", .name = "evil"}, "an ID never issued");

  // The owner returning with its secret while its old socket still looks
  // open takes over at once; the old connection and its viewers go.
  auto back = Claim({.device_id = id, .password = "12345678", .name = "owner pc", .device_secret = secret});
  EXPECT_EQ(IdOf(*back), id);
  EXPECT_EQ(SecretOf(*back), "") << "the secret is issued once";
  // The displaced link is closed with 1008 and its viewer receives the host-offline error.
  EXPECT_EQ(owner->closed, 1008);
  EXPECT_EQ(viewer->Last("error").value("msg", ""), "被控端已离线");
  hub_->HostClosed(*owner);  // the old socket's late close changes nothing
  EXPECT_TRUE(hub_->Online(id));

  hub_->HostClosed(*back);
  check_impostor({.device_id = id, .password = "1", .name = "evil"}, "offline, no secret");
  check_impostor({.device_id = id, .password = "1", .name = "evil", .device_secret = secret + "0"},
                 "offline, wrong secret");
  // With the right secret after the host left, the ID is reclaimed and the stored name takes the
  // new one.
  auto again = Claim({.device_id = id, .password = "12345678", .name = "renamed", .device_secret = secret});
  EXPECT_EQ(IdOf(*again), id);
  EXPECT_EQ(StoredName(id), "renamed");
}

TEST_F(HubTest, ADeviceFromBeforeSecretsGetsOneOnceWhileItsIdIsFree) {
  // A device put straight into the store with an empty secret.
  const std::string id = store_->CreateDevice("old pc", "", clock_.UnixSeconds()).value().id;
  auto first = Claim({.device_id = id, .password = "1", .name = "old pc"});
  // Its first secretless claim keeps the ID and is issued a 64-character secret.
  EXPECT_EQ(IdOf(*first), id);
  const std::string secret = SecretOf(*first);
  EXPECT_EQ(secret.size(), 64u);
  hub_->HostClosed(*first);
  // From now on the ID needs it.
  EXPECT_NE(IdOf(*Claim({.device_id = id, .password = "1", .name = "x"})), id);
  EXPECT_EQ(IdOf(*Claim({.device_id = id, .password = "1", .name = "x", .device_secret = secret})), id);

  // While another host holds a secretless ID, a second claim gets a new one.
  const std::string busy = store_->CreateDevice("old pc 2", "", clock_.UnixSeconds()).value().id;
  // While holder is online, a second secretless claim on the same ID gets a new one.
  auto holder = Claim({.device_id = busy, .password = "1"});
  ASSERT_EQ(IdOf(*holder), busy);
  EXPECT_NE(IdOf(*Claim({.device_id = busy, .password = "1"})), busy);
}

TEST_F(HubTest, NamesAreCutAndNewIdsAreRationedPerAddress) {
  // The name is 300 'n' characters and one multibyte character; the store keeps only the first 64,
  // all 'n'.
  auto host = Claim({.password = "1", .name = std::string(300, 'n') + "尾"});
  EXPECT_EQ(StoredName(IdOf(*host)), std::string(64, 'n'));
  const std::string secret = SecretOf(*host);
  const std::string id = IdOf(*host);
  for (int i = 1; i < 60; ++i) ASSERT_EQ(IdOf(*Claim({.password = "1"})).size(), 9u) << i;
  auto refused = Claim({.password = "1"});
  EXPECT_EQ(refused->Last("error").value("msg", ""), "注册过于频繁，请稍后重试");
  EXPECT_EQ(refused->closed, 1008);
  // A known host with its secret, and other addresses, are not held back.
  hub_->HostClosed(*host);
  // Reclaiming an existing ID with its secret from the same address is not counted as a new ID.
  EXPECT_EQ(IdOf(*Claim({.device_id = id, .password = "1", .device_secret = secret})), id);
  EXPECT_EQ(IdOf(*Claim({.password = "1"}, "198.51.100.1")).size(), 9u);
  // After 60 seconds exactly one more new ID is expected from that address, then another refusal.
  clock_.Advance(60s);
  EXPECT_EQ(IdOf(*Claim({.password = "1"})).size(), 9u);
  EXPECT_EQ(Claim({.password = "1"})->Last("error").value("msg", ""), "注册过于频繁，请稍后重试");
}

TEST_F(HubTest, DevicesUnseenForTheRetentionAreForgottenButOnlineOnesStay) {
  // An absolute start so the later jump of 181 days is exact.
  const int64_t start = 1'000'000'000;
  clock_.SetUnixSeconds(start);
  const std::string stale = store_->CreateDevice("stale", "", start).value().id;
  auto online = Host();
  const std::string lively = IdOf(*online);

  // Registrations prune, at most once an hour; a host online for longer
  // than the retention stays, and is seen until it leaves.
  clock_.SetUnixSeconds(start + 181 * 86400);
  clock_.Advance(1h);
  Host();
  EXPECT_FALSE(store_->FindDevice(stale).value());
  EXPECT_TRUE(store_->FindDevice(lively).value());
  // An hour after lively leaves, another registration prunes again and still keeps it.
  hub_->HostClosed(*online);
  clock_.Advance(1h);
  Host();
  EXPECT_TRUE(store_->FindDevice(lively).value());
}

TEST_F(HubTest, GuessersAreBlockedButTheOwnerElsewhereGetsIn) {
  auto host = Host();
  const std::string id = IdOf(*host);
  for (int i = 0; i < 5; ++i) {
    auto v = Viewer(id, "wrong");
    EXPECT_EQ(v->Last("error").value("msg", ""), "访问密码错误");
  }
  // Blocked even with the right password, from this address.
  EXPECT_EQ(Viewer(id)->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  // The owner, elsewhere, is not.
  EXPECT_EQ(Viewer(id, "12345678", "203.0.113.5")->Types().front(), "ready");
  // Once the 10-second block ends, five more failures from the same address block it again for 20
  // seconds, twice as long.
  clock_.Advance(10s);
  for (int i = 0; i < 5; ++i) Viewer(id, "wrong");
  EXPECT_EQ(Viewer(id)->Last("error").value("msg", ""), "密码错误次数过多，请在 20 秒后重试");
}

TEST_F(HubTest, OfflineAndUnknownDevicesLookAlikeAndCostTheAsker) {
  auto host = Host();
  const std::string offline = IdOf(*host);
  hub_->HostClosed(*host);
  // Only one device exists, so an ID other than the one issued names no device at all.
  const std::string unknown = offline == "123456789" ? "987654321" : "123456789";
  for (int i = 0; i < 5; ++i) {
    for (const std::string& id : {offline, unknown}) {
      // Both get the same offline message, so a caller cannot tell an offline device from one that
      // does not exist.
      EXPECT_EQ(Viewer(id, "x", "198.51.100.7")->Last("error").value("msg", ""), "设备不在线，请确认设备 ID") << id;
    }
  }
  EXPECT_EQ(Viewer(unknown, "x", "198.51.100.7")->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  EXPECT_EQ(Viewer(unknown, "x", "198.51.100.8")->Last("error").value("msg", ""), "设备不在线，请确认设备 ID");
}

TEST_F(HubTest, ADeviceUnderAttackFromManyAddressesBlocksEachAtOnceAndStillAdmitsItsOwner) {
  auto host = Host();
  const std::string id = IdOf(*host);
  // 100 addresses, one wrong guess each.
  for (int i = 0; i < 100; ++i) Viewer(id, "wrong", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  auto newcomer = "198.51.100.77";
  // The newcomer's first wrong guess gets the plain error, but its second is already blocked,
  // where earlier tests allowed five.
  EXPECT_EQ(Viewer(id, "wrong", newcomer)->Last("error").value("msg", ""), "访问密码错误");
  EXPECT_EQ(Viewer(id, "wrong", newcomer)->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  // The right password from an address with no failures still reaches the host.
  EXPECT_EQ(Viewer(id, "12345678", "203.0.113.5")->Types().front(), "ready");
}

TEST_F(HubTest, WrongPasswordsFromOneIPv6Slash64CountTogether) {
  auto guessed = Host();
  const std::string id = IdOf(*guessed);
  // 2001:db8:1:2::1 to ::5, all in one /64, one wrong guess each.
  for (int i = 1; i <= 5; ++i) Viewer(id, "wrong", "2001:db8:1:2::" + std::to_string(i));
  // A sixth address in the same /64 is blocked even with the right password.
  auto same = Viewer(id, "12345678", "2001:db8:1:2:abcd::1");
  EXPECT_EQ(same->Last("error").value("msg", ""), "密码错误次数过多，请在 10 秒后重试");
  auto next = Viewer(id, "12345678", "2001:db8:1:3::1");
  EXPECT_EQ(next->Types().front(), "ready") << "another /64 is another source";
}

TEST_F(HubTest, FirstViewerControlsOthersWaitAndInterruptMovesControl) {
  auto host = Host();
  const std::string id = IdOf(*host);
  // Cleared so later reads see only what the viewers cause.
  host->Clear();

  auto a = Viewer(id);
  ASSERT_EQ(a->Types(), (std::vector<std::string>{"ready", "session-state"}));
  const std::string session_a = a->Last("ready").value("sessionId", "");
  // Session IDs are 48 characters; the host's viewer-join carries the same ID, the requested mode
  // and protocol 2.
  EXPECT_EQ(session_a.size(), 48u);
  EXPECT_EQ(a->Last("ready").value("p2p", false), true);
  EXPECT_EQ(a->Last("session-state"), (Json{{"type", "session-state"}, {"connections", 1}, {"controlling", true}}));
  Json join = host->Last("viewer-join");
  EXPECT_EQ(join.value("sessionId", ""), session_a);
  EXPECT_EQ(join.value("mode", ""), "smooth");
  EXPECT_EQ(join.value("protocol", 0), 2);

  auto b = Viewer(id);
  // The second viewer gets busy and a non-controlling state, and the first is told there are now
  // two connections.
  EXPECT_EQ(b->Types(), (std::vector<std::string>{"busy", "session-state"}));
  EXPECT_EQ(b->Last("session-state").value("controlling", true), false);
  EXPECT_EQ(a->Last("session-state").value("connections", 0), 2);

  // Only the controller reaches the host; the host answers the controller.
  host->Clear();
  // A waiting viewer's text is dropped; the controller's is forwarded verbatim.
  hub_->ViewerText(*b, R"({"type":"frame-ack","seq":1})");
  EXPECT_TRUE(host->texts.empty());
  hub_->ViewerText(*a, R"({"type":"frame-ack","seq":1})");
  EXPECT_EQ(host->texts, (std::vector<std::string>{R"({"type":"frame-ack","seq":1})"}));
  // Host texts go to the controller.
  hub_->HostText(*host, R"({"type":"latency-pong","seq":3})");
  EXPECT_EQ(a->texts.back(), R"({"type":"latency-pong","seq":3})");

  a->Clear();
  b->Clear();
  host->Clear();
  // b takes control: a is told busy, the host sees the old session end and a new one start, and b
  // gets ready with a fresh session ID.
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
  // a is not promoted when b leaves: it stays connected without control.
  EXPECT_EQ(a->Last("session-state"), (Json{{"type", "session-state"}, {"connections", 1}, {"controlling", false}}));
}

TEST_F(HubTest, FramesNeedTheCurrentLeaseAndArriveUnwrapped) {
  auto host = Host();
  const std::string id = IdOf(*host);
  auto a = Viewer(id);
  const std::string old_session = a->Last("ready").value("sessionId", "");
  // Wraps a frame with a session ID as a host sends it; the hub forwards only the unwrapped frame
  // bytes.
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
  // After the takeover, a frame of the old session and one not wrapped at all reach nobody.
  hub_->HostBinary(*host, wrap(old_session, "late frame of the old session"));
  hub_->HostBinary(*host, std::make_shared<const std::string>("bare"));
  hub_->HostBinary(*host, wrap(new_session, "frame-2"));
  EXPECT_EQ(b->binaries, (std::vector<std::string>{"frame-2"}));
  // a still has only its first frame.
  EXPECT_EQ(a->binaries.size(), 1u);
}

TEST_F(HubTest, EndToEndHostsHoldNoPasswordAndGetTheControllersRecordsUnderItsSession) {
  // The end-to-end host registers with no password and still gets a nine-character ID.
  auto host = Claim({.name = "pc", .e2e = true});
  const std::string id = IdOf(*host);
  ASSERT_EQ(id.size(), 9u) << host->texts.front();
  auto join = [&](bool e2e, const std::string& device) {
    auto viewer = std::make_shared<FakeLink>("192.0.2.9");
    hub_->JoinViewer(viewer, protocol::Encode(protocol::Join{.device_id = device, .password = "x", .e2e = e2e}));
    return viewer;
  };

  // A viewer that would hand the service a password gets nowhere, and a
  // viewer that checks end to end does not meet a host that cannot.
  auto old_viewer = join(false, id);
  EXPECT_EQ(old_viewer->Last("error").value("msg", ""), "对方只接受加密连接，请升级到最新版本");
  EXPECT_EQ(old_viewer->closed, 1008);
  // A plain host, registered with a password.
  const std::string plain_id = IdOf(*Host());
  EXPECT_EQ(join(true, plain_id)->Last("error").value("msg", ""), "对方版本过旧，不支持加密连接");
  // For an end-to-end device with no password, CheckAccess returns the guidance text instead of
  // granting access.
  EXPECT_EQ(hub_->CheckAccess("192.0.2.9", id, ""),
            "此设备只接受加密连接：请连接它，在连接窗口中选择「添加到我的设备」");

  auto viewer = join(true, id);
  const std::string session = viewer->Last("ready").value("sessionId", "");
  ASSERT_FALSE(session.empty()) << viewer->texts.front();
  // A second end-to-end viewer that waits without control.
  auto waiting = join(true, id);
  host->Clear();

  const std::string hello = R"({"type":"e2e_hello","nonce":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  // The hello reaches the host verbatim and the host's e2e_share goes back to the controller.
  hub_->ViewerText(*viewer, hello);
  EXPECT_EQ(host->texts, (std::vector<std::string>{hello}));
  hub_->HostText(*host, R"({"type":"e2e_share"})");
  EXPECT_EQ(viewer->Last("e2e_share"), (Json{{"type", "e2e_share"}}));

  // The controller's binary reaches the host wrapped with its session ID; the waiting viewer's is
  // dropped.
  hub_->ViewerBinary(*viewer, AsBytes("record-0"));
  hub_->ViewerBinary(*waiting, AsBytes("not in control"));
  ASSERT_EQ(host->binaries.size(), 1u);
  auto wrapped = protocol::UnwrapFrame(AsBytes(host->binaries[0]));
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(wrapped->session_id, session);
  EXPECT_EQ(std::string(wrapped->frame.begin(), wrapped->frame.end()), "record-0");

  // Nor one larger than the host reads: it would only end the host's link.
  hub_->ViewerBinary(*viewer, Bytes(protocol::kAgentReadLimit - protocol::kWrapperSize + 1));
  EXPECT_EQ(host->binaries.size(), 1u);

  // A plain host never gets a viewer's binary messages.
  auto plain_host = Host();
  auto plain_viewer = Viewer(IdOf(*plain_host));
  hub_->ViewerBinary(*plain_viewer, AsBytes("x"));
  EXPECT_TRUE(plain_host->binaries.empty());
}

// Nothing proves a viewer of an end-to-end host to the service, so taking
// control costs its address as a wrong password would: one who merely knows
// the ID cannot keep knocking the owner off.
TEST_F(HubTest, TakingOverAnEndToEndHostCostsTheAddress) {
  auto host = Claim({.name = "pc", .e2e = true});
  const std::string id = IdOf(*host);
  auto join = [&](const std::string& address) {
    auto viewer = std::make_shared<FakeLink>(address);
    // The join carries only the ID and the e2e flag, no password.
    hub_->JoinViewer(viewer, protocol::Encode(protocol::Join{.device_id = id, .e2e = true}));
    return viewer;
  };
  // Two viewers from different addresses.
  auto owner = join("192.0.2.1");
  auto other = join("198.51.100.7");
  constexpr int kTries = 30;
  int took_over = 0;
  for (int i = 0; i < kTries; ++i) {
    // Each round the owner takes control, then the other address tries; a busy at the owner means
    // the other's interrupt succeeded.
    hub_->ViewerText(*owner, R"({"type":"interrupt-others"})");
    owner->Clear();
    hub_->ViewerText(*other, R"({"type":"interrupt-others"})");
    if (owner->Last("busy").is_object()) ++took_over;
  }
  EXPECT_GT(took_over, 0);
  // The other address must win some rounds but not all thirty.
  EXPECT_LT(took_over, kTries) << "the address has to wait";
  // A fresh join from that address now gets the blocked text, which begins with the
  // too-many-failures phrase.
  EXPECT_EQ(join("198.51.100.7")->Last("error").value("msg", "").find("密码错误次数过多"), 0u);
}

TEST_F(HubTest, DisconnectViewerAndHostLeavingEndViewersWithATextEach) {
  auto host = Host();
  const std::string id = IdOf(*host);
  auto a = Viewer(id);
  auto b = Viewer(id);
  host->Clear();
  // The end of an earlier session, arriving late, leaves the current one.
  hub_->HostText(*host, protocol::Encode(protocol::DisconnectViewer{"0123"}));
  EXPECT_FALSE(a->closed);
  // Without a sessionId the request ends the current controller, a, with an error and a close.
  hub_->HostText(*host, R"({"type":"disconnect-viewer"})");
  EXPECT_EQ(a->Last("error").value("msg", ""), "被控端已断开本次连接");
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(host->texts.empty()) << "the host ended the session itself";
  // b, only waiting, stays.
  EXPECT_FALSE(b->closed);

  hub_->HostClosed(*host);
  EXPECT_EQ(b->Last("error").value("msg", ""), "被控端已离线");
  EXPECT_TRUE(b->closed);
  // Once both viewers' closes are reported, both counts are zero.
  hub_->ViewerClosed(*a);
  hub_->ViewerClosed(*b);
  EXPECT_EQ(hub_->Counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(HubTest, AViewerCannotSpeakForTheService) {
  auto host = Host();
  auto a = Viewer(IdOf(*host));
  host->Clear();
  // The forged service messages, a JSON array and a malformed text are all dropped before the
  // host.
  for (const char* forged : {R"({"type":"viewer-join","sessionId":"00","mode":"smooth"})", R"({"type":"viewer-gone"})",
                             R"({"type":"registered","deviceId":"1"})", "[1]", "{"}) {
    hub_->ViewerText(*a, forged);
  }
  EXPECT_TRUE(host->texts.empty()) << host->texts.front();
  // An ordinary input message with no "type" still passes through.
  hub_->ViewerText(*a, R"({"x":1,"y":2,"kind":"move"})");
  EXPECT_EQ(host->texts.size(), 1u);

  // Deep nesting is refused before it is parsed.
  auto nested = std::make_shared<FakeLink>();
  // 100000 opening then 100000 closing brackets; JoinViewer returns false and sends the
  // invalid-request error.
  EXPECT_FALSE(hub_->JoinViewer(nested, std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_EQ(nested->Last("error").value("msg", ""), "连接请求无效");
}

TEST_F(HubTest, DirectRouteIsOfferedOnlyWhenBothSidesAllowIt) {
  auto host = std::make_shared<FakeLink>();
  // The host opts out of the direct route with p2p false.
  hub_->RegisterHost(host, protocol::Encode(protocol::Registration{.password = "1", .p2p = false}));
  auto v = std::make_shared<FakeLink>();
  hub_->JoinViewer(v, protocol::Encode(protocol::Join{.device_id = IdOf(*host), .password = "1"}));
  // Both sides are told p2p false, and with no mode in the Join the host sees "balanced".
  EXPECT_EQ(v->Last("ready").value("p2p", true), false);
  EXPECT_EQ(host->Last("viewer-join").value("p2p", true), false);
  EXPECT_EQ(host->Last("viewer-join").value("mode", ""), "balanced");
}

// A claim the service issued to an account for a device adds that device to
// it when its host presents it: once, within five minutes, and never
// reaching the viewer. The host is told the outcome either way.
TEST_F(HubTest, AHostPresentingAnAccountsClaimAddsItAsAnOwner) {
  // Finds or creates the user for this phone, passing 0 as the time.
  const int64_t user = store_->UserByPhone("13800000000", 0).value().id;
  // The viewer joined below lets the test check that nothing about the claim reaches it.
  auto host = Claim({.device_id = "", .name = "pc", .e2e = true});
  const std::string id = IdOf(*host);
  auto viewer = std::make_shared<FakeLink>("192.0.2.9");
  hub_->JoinViewer(viewer, protocol::Encode(protocol::Join{.device_id = id, .mode = "smooth", .e2e = true}));
  ASSERT_EQ(viewer->Types().front(), "ready");
  viewer->Clear();
  auto present = [&](const std::string& claim) {
    host->Clear();
    hub_->HostText(*host, protocol::Encode(protocol::AddOwner{claim}));
    EXPECT_TRUE(viewer->texts.empty());
    // The host's first text is the result, which echoes the claim it answers.
    auto result = protocol::DecodeAddOwnerResult(host->texts.at(0)).value();
    EXPECT_EQ(result.claim, claim);
    return result;
  };
  auto refused = [&](const std::string& claim) {
    const auto result = present(claim);
    // A refusal reaches the host with ok false and the expired-claim message.
    return !result.ok && result.message == "添加设备的授权已失效，请重试";
  };

  const std::string claim = hub_->IssueOwnerClaim(user, id).value();
  // A valid claim, but for device 000000001.
  const std::string other_device = hub_->IssueOwnerClaim(user, "000000001").value();
  EXPECT_TRUE(present(claim).ok);
  auto owned = store_->OwnedDevices(user).value();
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].id, id);
  EXPECT_TRUE(refused(claim)) << "used once already";
  EXPECT_TRUE(refused(other_device)) << "issued for another device";
  EXPECT_TRUE(refused("never-issued"));

  const std::string late = hub_->IssueOwnerClaim(user, id).value();
  // Exactly five minutes after issue the claim is already refused.
  clock_.Advance(5min);
  EXPECT_TRUE(refused(late));
  // An account holds four at a time: a fifth replaces its oldest.
  std::vector<std::string> claims;
  for (int i = 0; i < 5; ++i) {
    claims.push_back(hub_->IssueOwnerClaim(user, id).value());
    // One second apart so the five claims have distinct issue times and claims[0] is the oldest.
    clock_.Advance(1s);
  }
  // The fifth issue displaced claims[0]; claims[4] still adds the device.
  EXPECT_TRUE(refused(claims[0]));
  EXPECT_TRUE(present(claims[4]).ok);
}

}  // namespace
}  // namespace qv::hub
