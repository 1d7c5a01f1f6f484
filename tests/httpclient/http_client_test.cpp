/*
 * Tests the HTTP client's Perform against a local test server with three routes: a 100000-byte
 * plain body, a 302 whose Location points at that body, and an echo that stores the request it got
 * and sends its body back with status 201. SetUp registers all handlers before starting the
 * server. The echo handler writes last_ under mu_, and a test reads it under the same mutex, so a
 * test can check what actually went over the wire. The tests cover body limits, sinks, redirects,
 * the request shape and how failures are classified.
 */
#include "httpclient/http_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/http_server.h"
#include "net/net_fixture.h"

namespace qv::httpclient {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_.server().Handle(
        "/big", [](const net::HttpRequest&) { return net::HttpResponse(200, "text/plain", std::string(100000, 'b')); });
    served_.server().Handle("/moved", [](const net::HttpRequest&) {
      net::HttpResponse r(302, "text/plain", "moved");
      r.headers.emplace_back("Location", "/big");
      return r;
    });
    // The lock pairs with the one the test takes before it reads last_; the handler and the test
    // do not share any other ordering.
    served_.server().Handle("/echo", [this](const net::HttpRequest& request) {
      std::lock_guard lock(mu_);
      last_ = request;
      return net::HttpResponse(201, "text/plain", request.body);
    });
    // Started only after every Handle call, so all three routes exist before any request can
    // arrive.
    served_.Start();
  }
  std::string Url(const std::string& path) { return served_.Url("http", path); }

  net::testing::ServingServer served_;
  std::mutex mu_;
  net::HttpRequest last_;
};

TEST_F(HttpClientTest, LimitsSinksAndRedirects) {
  struct Case {
    const char* what;
    std::string path;
    Options options;
    long status;
    std::size_t body_size;
  };
  // A body limit truncates rather than fails: with 1000 the call still succeeds with status 200
  // and exactly 1000 bytes. The unfollowed redirect's 5 bytes are the length of "moved".
  const Case cases[] = {
      {"whole body", "/big", {.timeout = 5s}, 200, 100000},
      {"cut at the limit", "/big", {.timeout = 5s, .body_limit = 1000}, 200, 1000},
      {"exactly the limit", "/big", {.timeout = 5s, .body_limit = 100000}, 200, 100000},
      {"redirect not followed", "/moved", {.timeout = 5s}, 302, 5},
      {"redirect followed", "/moved", {.timeout = 5s, .follow_redirects = true}, 200, 100000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> heads;
    // The header sink gets each header line. Only status lines start with "HTTP/", so counting
    // them counts responses: 1 normally, and 2 when the 302 is followed to /big.
    auto r =
        Perform(Context::Background(), {.url = Url(c.path)}, c.options, {.header = [&heads](std::string_view line) {
                  if (line.starts_with("HTTP/")) heads.emplace_back(line);
                }});
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body.size(), c.body_size) << c.what;
    EXPECT_EQ(heads.size(), c.options.follow_redirects ? 2u : 1u) << c.what;
  }
}

TEST_F(HttpClientTest, PostsTheBodyWithTheGivenHeadersOnly) {
  auto r = Perform(Context::Background(),
                   {.url = Url("/echo"), .post = true, .body = std::string(5000, 'p'), .headers = {"X-Test: 1"}},
                   {.timeout = 5s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, std::string(5000, 'p'));
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.Header("X-Test"), "1");
  EXPECT_EQ(last_.Header("Expect"), "");  // no 100-continue round trip
}

TEST_F(HttpClientTest, ErrorsSayWhetherAnyAnswerCame) {
  const Error stop = Error::New("sink had enough");
  auto sunk = Perform(Context::Background(), {.url = Url("/big")}, {.timeout = 5s},
                      {.body = [&stop](long status, std::string_view) -> Result<void> {
                        EXPECT_EQ(status, 200);
                        // A failing body sink ends the transfer and its own error comes back. The
                        // status was already 200, so the error must not also carry kNoResponse.
                        return Fail(stop);
                      }});
  ASSERT_FALSE(sunk);
  EXPECT_TRUE(sunk.error().Is(stop));
  EXPECT_FALSE(sunk.error().Is(kNoResponse));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before Perform starts, so no answer can come; the error carries both kNoResponse and
  // kCanceled.
  cancel();
  auto cancelled = Perform(ctx, {.url = Url("/big")}, {.timeout = 5s});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kNoResponse));
  EXPECT_TRUE(cancelled.error().Is(kCanceled));

  // The URL is built before Stop, so it still names the address the server had; the request then
  // finds nothing listening.
  const std::string url = Url("/big");
  ASSERT_TRUE(served_.Stop());
  auto refused = Perform(Context::Background(), {.url = url}, {.timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kNoResponse));

  // A non-http scheme also fails as kNoResponse.
  auto other_scheme = Perform(Context::Background(), {.url = "file:///etc/hostname"}, {.timeout = 5s});
  ASSERT_FALSE(other_scheme);
  EXPECT_TRUE(other_scheme.error().Is(kNoResponse));
}

}  // namespace
}  // namespace qv::httpclient
