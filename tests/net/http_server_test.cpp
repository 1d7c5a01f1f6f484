#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/http_server.h"
#include "net_fixture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpGet;
using testing::ServingServer;

TEST(HttpServerTest, RoutesByPathWithDefault) {
  ServingServer served;
  auto& s = served.server();
  s.Handle("/viewer.js", [](const HttpRequest&) {
    return HttpResponse{200, "text/javascript; charset=utf-8", "let a = 1;"};
  });
  s.HandleDefault([](const HttpRequest& req) {
    return HttpResponse{200, "text/html; charset=utf-8", "page for " + req.path + "?" + req.query};
  });
  s.HandleWebSocket("/ws", [](WebSocketRequest& req) { (void)req.Accept(); });
  served.Start();

  struct Case {
    std::string path;
    long status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/viewer.js", 200, "text/javascript; charset=utf-8", "let a = 1;"},
      {"/", 200, "text/html; charset=utf-8", "page for /?"},
      {"/other/page?id=5", 200, "text/html; charset=utf-8", "page for /other/page?id=5"},
      {"/ws", 400, "text/plain; charset=utf-8", "Bad Request\n"},
  };
  for (const auto& c : cases) {
    auto got = HttpGet(served.Url("http", c.path));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->content_type, c.content_type) << c.path;
    EXPECT_EQ(got->body, c.body) << c.path;
  }
}

TEST(HttpServerTest, UnroutedPathIs404WithoutDefault) {
  ServingServer served;
  served.Start();
  auto got = HttpGet(served.Url("http", "/missing"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
}

TEST(HttpServerTest, SlowRequestHeadersAreCutOff) {
  HttpServer::Options options;
  options.header_timeout = 300ms;
  ServingServer served(options);
  served.server().HandleDefault([](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok"}; });
  served.Start();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(served.server().Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  const auto start = Clock::now();
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const auto waited = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(n, 0) << "expected the server to close the connection";
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
}

TEST(HttpServerTest, ListenRejectsBadAddresses) {
  for (const char* addr : {"127.0.0.1", "[::1", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    HttpServer server;
    EXPECT_FALSE(server.Listen(addr)) << addr;
  }
  HttpServer first;
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second;
  EXPECT_FALSE(second.Listen(first.Address()));
}

TEST(HttpServerTest, ServeWithoutListenFails) {
  HttpServer server;
  EXPECT_FALSE(server.Serve(Context::Background()));
}

}  // namespace
}  // namespace qv::net
