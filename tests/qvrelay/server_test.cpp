#include "qvrelay/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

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

  // Skips texts up to the next binary frame; nothing when the connection
  // ended first.
  static std::optional<std::string> ReadFrame(net::Connection& c) {
    for (;;) {
      auto m = c.Read();
      if (!m) return std::nullopt;
      if (m->kind == net::MessageKind::kBinary) return std::move(m->data);
    }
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
  }  // A registered host with a viewer in control, and the session's ID.
  struct Session {
    Host host;
    std::shared_ptr<net::Connection> viewer;
    std::string id;
  };
  Session StartSession() {
    Session s{RegisterHost(), nullptr, ""};
    s.viewer = JoinViewer(s.host.id);
    s.id = ReadType(*s.viewer, "ready").value("sessionId", "");
    return s;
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
  EXPECT_EQ(ReadFrame(*viewer), "frame one");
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
  auto [host, viewer, session] = StartSession();
  ASSERT_FALSE(session.empty());

  // A join of nothing but brackets, up to the size allowed before joining,
  // is answered; a registered host's 4 MiB of them is dropped.
  auto attacker = Dial(protocol::kViewerPath);
  ASSERT_TRUE(attacker->SendText(std::string(8000, '[') + std::string(8000, ']')));
  EXPECT_EQ(ReadType(*attacker, "error").value("msg", ""), "连接请求无效");
  Host noisy = RegisterHost();
  ASSERT_TRUE(noisy.conn->SendText(std::string(4 * 1024 * 1024, '[')));

  SendFrame(*host.conn, session, "still flowing");
  EXPECT_EQ(ReadFrame(*viewer), "still flowing");
  // The noisy host is still registered and served.
  auto other = JoinViewer(noisy.id);
  EXPECT_FALSE(ReadType(*other, "ready").is_null());
}

TEST_F(RelayServiceTest, ASlowViewerIsDroppedAtItsQueueBoundWhileTheHostStays) {
  auto [host, viewer, session] = StartSession();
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

// One kept-alive HTTP connection made by hand, so a test controls every
// header and how long the connection stays open.
class RawHttp {
 public:
  explicit RawHttp(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawHttp() { close(fd_); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // Sends GET /healthz with these X-Forwarded-For lines; the response's
  // status, or 0 when the connection ended without one within 5 s.
  int Get(const std::vector<std::string>& forwarded) {
    std::string request = "GET /healthz HTTP/1.1\r\nHost: relay.test\r\n";
    for (const auto& line : forwarded) request += "X-Forwarded-For: " + line + "\r\n";
    request += "\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string head;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  int fd_;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Plain HTTP connections are capped per client like WebSockets: behind the
// trusted proxy by the client it names, whatever the client wrote before
// that; straight from a client by its own address.
TEST_F(RelayServiceTest, PlainConnectionsAreCappedPerClientBehindTheProxyToo) {
  const struct Case {
    const char* name;
    std::string trusted_proxy;
    int limit;
    // Each connection's X-Forwarded-For lines, opened in turn and kept
    // open, and the status it gets.
    std::vector<std::pair<std::vector<std::string>, int>> connections;
  } cases[] = {
      {"proxy: a client's own entries change nothing",
       "127.0.0.1",
       2,
       {{{"198.51.100.7"}, 200},
        {{"10.0.0.1, 198.51.100.7"}, 200},
        {{"10.0.0.2, 198.51.100.7"}, 429},
        {{"10.0.0.3", "198.51.100.7"}, 429},
        {{"198.51.100.8"}, 200}}},
      {"proxy: one IPv6 /64 is one client",
       "127.0.0.1",
       1,
       {{{"2001:db8:1:2::1"}, 200}, {{"2001:db8:1:2::2"}, 429}, {{"2001:db8:1:3::1"}, 200}}},
      {"direct: the socket's address, forwarded or not",
       "",
       2,
       {{{}, 200}, {{"198.51.100.7"}, 200}, {{"198.51.100.9"}, 0}}},
      {"no limit", "", 0, {{{}, 200}, {{}, 200}, {{}, 200}, {{}, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Start({.db_path = (dir_.path() / "relay.db").string(),
                    .trusted_proxy = c.trusted_proxy,
                    .max_connections_per_address = c.limit});
    std::vector<std::unique_ptr<RawHttp>> open;
    for (const auto& [forwarded, status] : c.connections) {
      open.push_back(std::make_unique<RawHttp>(PortOf(service_.Address())));
      EXPECT_EQ(open.back()->Get(forwarded), status) << ::testing::PrintToString(forwarded);
    }
    // A connection still open keeps answering its client.
    EXPECT_EQ(open.front()->Get(c.connections.front().first), 200);
  }
}

// A reverse proxy on loopback that nobody named as trusted is reported once.
TEST_F(RelayServiceTest, WarnsOnceAboutAForwardingProxyThatIsNotTrusted) {
  for (const std::string proxy : {"", "127.0.0.1"}) {
    SCOPED_TRACE("trusted proxy: " + proxy);
    std::mutex mu;
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    service_.Start({.db_path = (dir_.path() / "relay.db").string(), .trusted_proxy = proxy});
    for (int i = 0; i < 3; ++i) {
      auto r = test::HttpGet(service_.Url() + "/healthz", {"X-Forwarded-For: 198.51.100.7"});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    service_.Stop();
    log::SetSink([](std::string_view) {});
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("-trusted-proxy is not set") != std::string::npos;
    });
    EXPECT_EQ(warnings, proxy.empty() ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::qvrelay
