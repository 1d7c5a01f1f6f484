/*
 * Drives the HTTP server over real loopback connections. The tests cover routing by exact path
 * with a default handler or 404, replies given later from any thread, the header timeout, listen
 * errors, HEAD and file bodies, 400 for malformed requests, agreement with ParseRequest, and
 * WebSocket close codes and timed pings. ServingServer runs the server for each test and HttpGet
 * is an ordinary client. Exchange and RawWebSocket write raw bytes to a socket so the exact bytes
 * the server sends can be checked.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "net/parse_request.h"
#include "net_fixture.h"
#include "support/temp_dir.h"
#include "tunnel_fixture.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectLoopback;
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
  // A plain GET to a WebSocket route lacks the upgrade headers, so it gets the 400 checked below.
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

TEST(HttpServerTest, LaterHandlersAnswerFromAnyThreadAndADroppedReplyIs500) {
  ServingServer served;
  auto& s = served.server();
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<HttpServer::Reply> pending;
  // The Reply given to a later handler may be kept and called after the handler returns; only its
  // first call answers.
  s.HandleLater("/later", [&](const HttpRequest&, HttpServer::Reply reply) {
    std::lock_guard lock(mu);
    pending = std::move(reply);
    arrived.notify_all();
  });
  // A Reply dropped without being called answers 500.
  s.HandleLater("/dropped", [](const HttpRequest&, HttpServer::Reply) {});
  s.Handle("/now", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "now"}; });
  served.Start();

  std::optional<Result<testing::HttpResult>> later;
  // This GET blocks in its own thread until the pending Reply is called.
  std::thread waiting([&] { later = HttpGet(served.Url("http", "/later")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return pending.has_value(); }));
  }
  // The network threads are free while the answer is pending.
  auto now = HttpGet(served.Url("http", "/now"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  // The lambda captures a copy of the Reply, and calling it from a new thread checks that any
  // thread may answer.
  std::thread([reply = *pending] {
    reply(HttpResponse{201, "text/plain", "done"});
    reply(HttpResponse{500, "text/plain", "a second answer is ignored"});
  }).join();
  waiting.join();
  ASSERT_TRUE(later && *later) << (later ? later->error().message() : "no answer");
  EXPECT_EQ((*later)->status, 201);
  EXPECT_EQ((*later)->body, "done");

  auto dropped = HttpGet(served.Url("http", "/dropped"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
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
  // The request below never ends its headers with a blank line, so only this timeout can close it.
  options.header_timeout = 300ms;
  ServingServer served(options);
  served.server().HandleDefault([](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok"}; });
  served.Start();

  const int fd = ConnectLoopback(served.server().Port());
  ASSERT_GE(fd, 0);
  // The close is the event waited for; the receive limit only stops a
  // server that never closes from hanging the test.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  const auto start = Clock::now();
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const auto waited = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(n, 0) << "expected the server to close the connection";
  // The lower bound leaves some slack below the 300 ms timeout, and the upper bound stays under
  // the 20 s receive limit.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 15s);
}

TEST(HttpServerTest, ListenRejectsBadAddresses) {
  // The cases are a missing port, an unclosed bracket, an octet over 255 and a non-numeric port.
  for (const char* addr : {"127.0.0.1", "[::1", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    HttpServer server;
    EXPECT_FALSE(server.Listen(addr)) << addr;
  }
  HttpServer first;
  // Port 0 takes any free port; Address reports the port actually bound, which the second server
  // then cannot take as well.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second;
  EXPECT_FALSE(second.Listen(first.Address()));
}

// Sends `request` on a fresh connection and returns all it gets back until
// the server closes (or 5 s pass).
std::string Exchange(uint16_t port, const std::string& request) {
  // MSG_NOSIGNAL below keeps a send to an already closed connection from raising SIGPIPE; send
  // errors are ignored because only the bytes read back are checked.
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the server closes, an error occurs, or the 5 s receive limit runs out.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(HttpServerTest, HeadAnswersCarryNoBody) {
  ServingServer served;
  served.server().Handle("/page", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "twelve bytes"}; });
  served.server().HandleWebSocket("/ws", [](WebSocketRequest& req) { (void)req.Accept(); });
  served.Start();
  // A HEAD followed by a GET on one connection: the GET's answer must follow
  // the HEAD's headers directly.
  const std::string got = Exchange(served.server().Port(),
                                   "HEAD /page HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  // HEAD keeps the Content-Length that a GET would get, 12, but no body follows.
  EXPECT_NE(got.substr(0, head_end).find("Content-Length: 12"), std::string::npos) << got;
  EXPECT_TRUE(got.substr(head_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ntwelve bytes")) << got;

  // A refused upgrade asked with HEAD still gets 400, with nothing after its headers.
  const std::string refused = Exchange(served.server().Port(), "HEAD /ws HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n")) << refused;
}

TEST(HttpServerTest, FileBodiesAreStreamedFromDiskAndMissingFilesAre404) {
  test::TempDir dir;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // A varying byte pattern that starts with a zero byte makes any dropped, repeated or misplaced
  // chunk show up as a mismatch.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(WriteFileAtomic(dir / "big.bin", content, ".t-", ".tmp"));
  ServingServer served;
  served.server().Handle(
      "/big", [&](const HttpRequest&) {
        auto response = HttpResponse::File(dir / "big.bin", "application/octet-stream");
        response.headers = {{"Link", "</a>"}, {"Link", "</b>"}};
        return response;
      });
  served.server().Handle(
      "/gone", [&](const HttpRequest&) { return HttpResponse::File(dir / "missing.bin", "application/octet-stream"); });
  served.Start();

  auto got = HttpGet(served.Url("http", "/big"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->content_type, "application/octet-stream");
  // Comparing with == inside EXPECT_TRUE avoids printing 3 MiB on failure; only the size is shown.
  EXPECT_TRUE(got->body == content) << got->body.size();

  auto gone = HttpGet(served.Url("http", "/gone"));
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->status, 404);

  // HEAD on the file route must report the file's size with no body, so the 404 for the missing
  // file starts right after its headers.
  const std::string both = Exchange(served.server().Port(),
                                    "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n"
                                    "GET /gone HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const auto head_end = both.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << both;
  EXPECT_NE(both.substr(0, head_end).find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  // A header given twice is sent twice, as for any other response.
  EXPECT_NE(both.substr(0, head_end).find("Link: </a>\r\nLink: </b>\r\n"), std::string::npos) << both.substr(0, head_end);
  EXPECT_TRUE(both.substr(head_end + 4).starts_with("HTTP/1.1 404")) << both.substr(0, 400);
}

TEST(HttpServerTest, MalformedRequestsGet400BeforeTheClose) {
  ServingServer served;
  served.server().HandleDefault([](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok"}; });
  served.Start();
  for (const std::string& request : {
           // The cases are a line with no target or version, a header without a colon, a
           // non-numeric Content-Length, a control byte in the path, and a declared body that is
           // never sent.
           std::string("GARBAGE\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost a\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
           std::string("GET /\x01 HTTP/1.1\r\n\r\n"),
           std::string("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"),
       }) {
    const std::string got = Exchange(served.server().Port(), request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " -> " << got;
    // Every 400 also says the connection is closing.
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
}

// What a handler was given, as text to compare.
std::string Describe(const HttpRequest& request) {
  // The output holds the method, path and query on one line, then each header in order, a blank
  // line, and the body.
  std::string out = request.method + " " + request.path + " ? " + request.query + "\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\n";
  return out + "\n" + request.body;
}

TEST(HttpServerTest, ParseRequestReadsWhatTheServerHandsItsHandlers) {
  ServingServer served;
  served.server().HandleDefault([](const HttpRequest& request) {
    return HttpResponse{200, "text/plain", Describe(request)};
  });
  served.Start();
  // The parser is given the server's default body limit, so both refuse the same oversize body.
  const std::size_t limit = HttpServer::Options{}.body_limit;
  // The cases are a query with a bare key, a header given twice, a chunked body with a chunk
  // extension and a trailer, a header without a colon, a bad chunk size, and a body one byte over
  // the limit.
  for (const std::string& request : {
           std::string("GET /a/b?c=1&d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
           std::string("POST /p HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\nContent-Length: 5\r\n"
                       "Connection: close\r\n\r\nhello"),
           std::string("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                       "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: 1\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost a\r\n\r\n"),
           std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"),
           std::string("POST / HTTP/1.1\r\nContent-Length: ") + std::to_string(limit + 1) + "\r\n\r\n" +
               std::string(limit + 1, 'x'),
       }) {
    const std::string got = Exchange(served.server().Port(), request);
    // Whatever piece value is used, the parser must reach the same outcome the server reached for
    // these bytes.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, request.size()}) {
      auto parsed = ParseRequest(request, limit, piece);
      // A 400 from the server means the parser must refuse too. Otherwise the reply must end with
      // the parsed request, described the same way the handler described its own.
      if (got.starts_with("HTTP/1.1 400")) {
        EXPECT_FALSE(parsed) << request;
        continue;
      }
      ASSERT_TRUE(parsed) << request << ": " << parsed.error().message();
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + Describe(*parsed))) << request << " -> " << got;
    }
  }
}

// Opens a WebSocket on 127.0.0.1:`port` by hand, for a client that speaks
// the framing itself, to send what our own client never would or see control
// frames our client hides. Reads time out after 5 s. -1 when the upgrade
// failed.
int RawWebSocket(uint16_t port, const std::string& path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string upgrade = "GET " + path +
                              " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  // The response is read one byte at a time so nothing past its blank line is consumed, and frames
  // read later start at their first byte.
  std::string response;
  char ch;
  while (!response.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1) response += ch;
  // Only 101 Switching Protocols means the upgrade succeeded.
  if (!response.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that speaks the WebSocket framing by hand, to send what our own
// client never would.
TEST(HttpServerTest, ForbiddenCloseCodesAreAnsweredWith1002) {
  ServingServer served;
  served.server().HandleWebSocket("/ws", [](WebSocketRequest& req) {
    auto conn = req.Accept();
    if (!conn) return;
    // Reading until an error lets the server take in the close frame and answer it.
    while ((*conn)->Read()) {
    }
  });
  served.Start();
  // Codes 1000, 1001 and 3000 to 4999 are echoed back; 999, 1004 to 1006, 1015 to 2999, and 5000
  // and above are answered with 1002.
  struct Case {
    uint16_t sent;
    uint16_t answer;
  } cases[] = {
      {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}, {999, 1002},  {1004, 1002},  {1005, 1002},
      {1006, 1002}, {1015, 1002}, {1016, 1002}, {2999, 1002}, {5000, 1002}, {65535, 1002},
  };
  for (const auto& c : cases) {
    const int fd = RawWebSocket(served.server().Port(), "/ws");
    ASSERT_GE(fd, 0);
    // A masked close frame (the mask is zero) carrying the code.
    const unsigned char close[] = {
        0x88, 0x82, 0, 0, 0, 0, static_cast<unsigned char>(c.sent >> 8), static_cast<unsigned char>(c.sent & 0xff)};
    ::send(fd, close, sizeof close, MSG_NOSIGNAL);
    unsigned char answer[4] = {};
    size_t got = 0;
    // Reads until four bytes have arrived, the peer has closed, or the 5 s limit has run out.
    for (ssize_t n; got < sizeof answer && (n = ::recv(fd, answer + got, sizeof answer - got, 0)) > 0;) {
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    ASSERT_EQ(got, sizeof answer) << c.sent;
    // The answer is a final close frame with a two-byte payload, the code in network byte order.
    EXPECT_EQ(answer[0], 0x88) << c.sent;
    EXPECT_EQ(answer[1], 0x02) << c.sent;
    EXPECT_EQ(answer[2] << 8 | answer[3], c.answer) << c.sent;
  }
}

TEST(HttpServerTest, ServeWithoutListenFails) {
  HttpServer server;
  EXPECT_FALSE(server.Serve(Context::Background()));
}

// Each timed ping comes with an unsolicited pong when asked for, for peers
// that only count pongs and data as signs of life.
TEST(HttpServerTest, TimedPingsBringAnUnsolicitedPongWhenAskedFor) {
  for (bool pong : {false, true}) {
    ServingServer served;
    served.server().HandleWebSocketEvents("/ws", [pong](WebSocketUpgrade& up) {
      AcceptOptions options;
      // A 20 ms interval brings the four frames quickly.
      options.connection.ping_interval = std::chrono::milliseconds(20);
      options.connection.unsolicited_pong = pong;
      auto conn = up.Accept(options);
      // The close handler holds the connection, which keeps it alive until it ends.
      if (!conn) return;
      (*conn)->Start({.on_close = [keep = *conn](const Error&) {}});
    });
    served.Start();
    const int fd = RawWebSocket(served.server().Port(), "/ws");
    ASSERT_GE(fd, 0);
    // Server frames are unmasked; these control frames carry no payload.
    std::string opcodes;
    unsigned char header[2];
    // MSG_WAITALL waits for both header bytes; 0x89 is a ping and 0x8a a pong, each with the final
    // bit set.
    while (opcodes.size() < 4 && ::recv(fd, header, sizeof header, MSG_WAITALL) == 2) {
      ASSERT_EQ(header[1], 0) << "control frame with a payload";
      opcodes += header[0] == 0x89 ? 'i' : header[0] == 0x8a ? 'o' : '?';
    }
    ::close(fd);
    // This client never answers pings, so every pong seen is unsolicited, one after each ping.
    EXPECT_EQ(opcodes, pong ? "ioio" : "iiii") << "pong=" << pong;
  }
}

}  // namespace
}  // namespace qv::net
