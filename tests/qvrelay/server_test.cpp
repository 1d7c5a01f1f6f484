#include "qvrelay/server.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "support/http_get.h"
#include "support/relay_service.h"
#include "support/temp_dir.h"
#include "webassets/webassets.h"

namespace qv::qvrelay {
namespace {

using namespace std::chrono_literals;

// The relay service on a free loopback port with its database in a scratch
// folder, and WebSocket clients speaking each side of the protocol.
class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([](std::string_view) {});
    service_.Start({.db_path = (dir_.path() / "relay.db").string()});
  }
  void TearDown() override {
    service_.Stop();
    log::SetOutput(stderr);
  }

  std::shared_ptr<net::Connection> Dial(std::string_view path) {
    net::DialOptions opt;
    opt.handshake_timeout = 5s;
    opt.connection.idle_timeout = 10s;  // no test waits this long for a message
    auto conn = net::Dial(Context::Background(), "ws://" + service_.Address() + std::string(path), opt);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }
  static Json ReadJson(net::Connection& c) {
    auto m = c.Read();
    if (!m || m->kind != net::MessageKind::kText) return Json();
    return ParseJson(m->data).value_or(Json());
  }
  // Reads until a message of `type`; nothing when the connection ended first.
  static Json ReadType(net::Connection& c, std::string_view type) {
    for (int i = 0; i < 50; ++i) {
      auto m = c.Read();
      if (!m) return Json();
      if (m->kind != net::MessageKind::kText) continue;
      Json j = ParseJson(m->data).value_or(Json());
      if (j.value("type", "") == type) return j;
    }
    return Json();
  }

  struct Host {
    std::shared_ptr<net::Connection> conn;
    std::string id;
    std::string secret;
  };
  Host RegisterHost(const std::string& password = "24681357") {
    Host h{Dial(protocol::kAgentPath), "", ""};
    EXPECT_TRUE(h.conn->SendText(protocol::Encode(protocol::Registration{.password = password, .name = "test pc"})));
    Json reply = ReadJson(*h.conn);
    EXPECT_EQ(reply.value("type", ""), "registered") << reply.dump();
    EXPECT_EQ(reply.value("sessionFrames", false), true);
    h.id = reply.value("deviceId", "");
    h.secret = reply.value("deviceSecret", "");
    return h;
  }
  std::shared_ptr<net::Connection> JoinViewer(const std::string& id, const std::string& password = "24681357") {
    auto v = Dial(protocol::kViewerPath);
    EXPECT_TRUE(v->SendText(protocol::Encode(protocol::Join{.device_id = id, .password = password, .mode = "balanced"})));
    return v;
  }
  static void SendFrame(net::Connection& host, const std::string& session, std::string_view frame) {
    Bytes wrapped;
    ASSERT_TRUE(protocol::WrapFrame(session, AsBytes(frame), wrapped));
    ASSERT_TRUE(host.SendBinary(wrapped));
  }

  test::TempDir dir_;
  test::RelayService service_;
};

TEST_F(RelayServiceTest, HostAndViewerStreamThroughTheService) {
  Host host = RegisterHost();
  ASSERT_EQ(host.id.size(), 9u);
  auto viewer = JoinViewer(host.id);
  Json ready = ReadType(*viewer, "ready");
  const std::string session = ready.value("sessionId", "");
  ASSERT_EQ(session.size(), 48u);
  Json join = ReadType(*host.conn, "viewer-join");
  EXPECT_EQ(join.value("sessionId", ""), session);

  // Text both ways, frames unwrapped, a stale lease dropped.
  ASSERT_TRUE(viewer->SendText(R"({"type":"stream-start","protocol":2,"mode":"balanced"})"));
  EXPECT_EQ(ReadType(*host.conn, "stream-start").value("mode", ""), "balanced");
  SendFrame(*host.conn, std::string(48, 'a'), "stale");
  SendFrame(*host.conn, session, "frame one");
  ASSERT_TRUE(host.conn->SendText(R"({"type":"latency-pong","seq":1})"));
  for (;;) {
    auto m = viewer->Read();
    ASSERT_TRUE(m);
    if (m->kind == net::MessageKind::kBinary) {
      EXPECT_EQ(m->data, "frame one");
      break;
    }
  }
  EXPECT_EQ(ReadType(*viewer, "latency-pong").value("seq", 0), 1);

  // The viewer leaving is announced to the host.
  viewer->Close();
  EXPECT_FALSE(ReadType(*host.conn, "viewer-gone").is_null());
}

TEST_F(RelayServiceTest, ARestartedServiceKeepsIssuedIdsAndRefusesWrongPasswords) {
  Host host = RegisterHost();
  auto wrong = JoinViewer(host.id, "wrong");
  EXPECT_EQ(ReadType(*wrong, "error").value("msg", ""), "访问密码错误");
  EXPECT_FALSE(wrong->Read()) << "the refused viewer is closed";

  // Another service on the same database honours the issued ID.
  host.conn->Close();
  service_.Stop();
  ASSERT_NO_FATAL_FAILURE(service_.Start({.db_path = (dir_.path() / "relay.db").string()}));
  auto again = Dial(protocol::kAgentPath);
  ASSERT_TRUE(again->SendText(
      protocol::Encode(protocol::Registration{.device_id = host.id, .password = "1", .device_secret = host.secret})));
  EXPECT_EQ(ReadJson(*again).value("deviceId", ""), host.id);
}

TEST_F(RelayServiceTest, SocketsThatNeverSignInAreClosedAtTheDeadline) {
  service_.Stop();
  ASSERT_NO_FATAL_FAILURE(
      service_.Start({.db_path = (dir_.path() / "relay.db").string(), .first_message_deadline = 300ms}));
  auto idle_host = Dial(protocol::kAgentPath);
  auto idle_viewer = Dial(protocol::kViewerPath);
  Host host = RegisterHost();
  // Read fails once the service closes them; the dial's own idle limit
  // (10 s) is far beyond the deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle_host->Read());
  EXPECT_FALSE(idle_viewer->Read());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // A host that registered in time stays: a viewer still reaches it.
  auto viewer = JoinViewer(host.id);
  EXPECT_FALSE(ReadType(*viewer, "ready").is_null());
}

TEST_F(RelayServiceTest, NestedBracketsAreRefusedWhileOtherSessionsStream) {
  Host host = RegisterHost();
  auto viewer = JoinViewer(host.id);
  const std::string session = ReadType(*viewer, "ready").value("sessionId", "");
  ASSERT_FALSE(session.empty());

  // A join of nothing but brackets, up to the size allowed before joining,
  // is answered; a registered host's 4 MiB of them is dropped.
  auto attacker = Dial(protocol::kViewerPath);
  ASSERT_TRUE(attacker->SendText(std::string(8000, '[') + std::string(8000, ']')));
  EXPECT_EQ(ReadType(*attacker, "error").value("msg", ""), "连接请求无效");
  Host noisy = RegisterHost();
  ASSERT_TRUE(noisy.conn->SendText(std::string(4 * 1024 * 1024, '[')));

  SendFrame(*host.conn, session, "still flowing");
  for (;;) {
    auto m = viewer->Read();
    ASSERT_TRUE(m);
    if (m->kind == net::MessageKind::kBinary) {
      EXPECT_EQ(m->data, "still flowing");
      break;
    }
  }
  // The noisy host is still registered and served.
  auto other = JoinViewer(noisy.id);
  EXPECT_FALSE(ReadType(*other, "ready").is_null());
}

TEST_F(RelayServiceTest, ASlowViewerIsDroppedAtItsQueueBoundWhileTheHostStays) {
  Host host = RegisterHost();
  auto viewer = JoinViewer(host.id);
  const std::string session = ReadType(*viewer, "ready").value("sessionId", "");
  ASSERT_FALSE(session.empty());
  // The viewer stops reading; the host sends far more than the service
  // queues for one viewer plus what the sockets hold.
  const std::string frame(1024 * 1024, 'x');
  for (int i = 0; i < 64; ++i) SendFrame(*host.conn, session, frame);
  EXPECT_FALSE(ReadType(*host.conn, "viewer-gone").is_null());
  // The host is still registered: a new viewer can join it.
  auto next = JoinViewer(host.id);
  EXPECT_FALSE(ReadType(*next, "ready").is_null());
}

TEST_F(RelayServiceTest, ServesHealthAndTheViewerPageWithoutTheLocalMark) {
  auto health = test::HttpGet(service_.Url() + "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto page = test::HttpGet(service_.Url() + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, web::RelayViewerPage());
  EXPECT_EQ(page->body.find("data-local"), std::string::npos);
  EXPECT_NE(page->body.find("id=\"join\""), std::string::npos);
}

}  // namespace
}  // namespace qv::qvrelay
