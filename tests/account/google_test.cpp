/*
 * Tests the browser sign-in of Client::Google against a local fake service. SignInService answers
 * the start call with an address built from the function it was given, records each exchange body
 * and sets a session cookie, and answers /api/me only when that cookie is sent. Each test hands
 * Google an opener callback that plays the browser. The opener reads the recorded start body for
 * the loopback redirect address and state, then visits that address with good and bad redirects.
 * After Google returns, the tests check the single recorded exchange, the challenge derived from
 * the verifier, and that the loopback server has closed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "account/client.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/query.h"
#include "base/url.h"
#include "httpclient/http_client.h"
#include "net/http_server.h"
#include "net/net_fixture.h"

namespace qv::account {
namespace {

using namespace std::chrono_literals;
using net::HttpRequest;
using net::HttpResponse;

// The service's side of the browser sign-in: the start answer comes from
// `start_url`, the exchange is recorded and sets the cookie.
class SignInService {
 public:
  // `start_url` receives the service's own root URL, so a case can build its start address from
  // the port picked when the server starts.
  explicit SignInService(std::function<std::string(const std::string& base)> start_url)
      : start_url_(std::move(start_url)) {
    served_.server().HandleDefault([this](const HttpRequest& req) {
      // The handler writes `start_` and `exchanges_` while the test reads them through Start() and
      // Exchanges(), so every access goes through `mu_`.
      std::lock_guard lock(mu_);
      // A body that does not parse becomes an empty object, so later `value(key, "")` reads give
      // empty strings instead of failing.
      Json body = ParseJson(req.body).value_or(Json::object());
      if (req.path == "/api/auth/native/start") {
        // Only the latest start body is kept; each Google call overwrites the previous one.
        start_ = body;
        return HttpResponse(200, "application/json", Json({{"url", start_url_(Base())}}).dump());
      }
      if (req.path == "/api/auth/native/exchange") {
        exchanges_.push_back(body);
        HttpResponse r(200, "application/json", "{}");
        // The cookie value "session" is what /api/me checks below and what the first test expects
        // the token saver to receive.
        r.headers.emplace_back("Set-Cookie", "qv_token=session; Path=/; HttpOnly");
        return r;
      }
      // Only this exact Cookie header counts; any other request falls through to the 401 answer.
      if (req.path == "/api/me" && req.Header("Cookie") == "qv_token=session")
        return HttpResponse(200, "application/json", R"({"id":7,"name":"小李"})");
      return HttpResponse(401, "application/json", R"({"error":"请先登录"})");
    });
    served_.Start();
  }
  std::string Base() const { return served_.Url("http", ""); }
  Json Start() {
    std::lock_guard lock(mu_);
    return start_;
  }
  std::vector<Json> Exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

 private:
  std::function<std::string(const std::string&)> start_url_;
  net::testing::ServingServer served_;
  std::mutex mu_;
  Json start_;
  std::vector<Json> exchanges_;
};

// What the simulated browser saw: the status, the body, and each raw header line as the header
// callback delivered it.
struct Visit {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
};

// What a browser would do at the loopback redirect address.
Visit Redirect(const std::string& redirect_uri, const std::string& query, bool post = false) {
  Visit v;
  // The query is always appended after '?', so an empty query still yields a URL ending in '?'. A
  // transport failure records a test failure and leaves status 0 with an empty body.
  auto r =
      httpclient::Perform(Context::Background(), {.url = redirect_uri + "?" + query, .post = post}, {.timeout = 5s},
                          {.header = [&v](std::string_view line) { v.headers.emplace_back(line); }});
  EXPECT_TRUE(r) << r.error().message();
  if (r) {
    v.status = r->status;
    v.body = r->body;
  }
  return v;
}

// Compares whole lines exactly, so header name case and spacing must match what the loopback
// server sends.
bool HasHeader(const Visit& v, std::string_view line) {
  for (const auto& h : v.headers) {
    if (h == line) return true;
  }
  return false;
}

// The start address the service hands out in the accepting tests; the second test shows any other
// address is refused.
std::string StartPage(const std::string& base) { return base + "/api/auth/google/start?login=abc"; }

TEST(GoogleSignIn, ExchangesTheFirstValidCodeWithTheVerifier) {
  SignInService service(StartPage);
  std::string saved;
  Client client(service.Base(), "", [&saved](const std::string& t) -> Result<void> {
    saved = t;
    return {};
  });
  std::string opened;
  // The opener runs inside Google after the start call, so service.Start() already holds this
  // call's redirectUri and state.
  auto user = client.Google(Context::Background(), [&](const std::string& address) -> Result<void> {
    opened = address;
    Json start = service.Start();
    const std::string redirect = start.value("redirectUri", "");
    const std::string state = start.value("state", "");
    std::string wrong_last = state;
    // Changes only the last character: 'A' becomes 'B' and any other character becomes 'A', so the
    // state differs in exactly one position.
    wrong_last.back() = wrong_last.back() == 'A' ? 'B' : 'A';
    // Refused redirects leave the sign-in waiting.
    struct Bad {
      const char* what;
      std::string query;
      bool post;
    };
    // Each of these must get 400 "Invalid login response" and must not end the wait. Otherwise the
    // valid redirects that follow could not complete the sign-in.
    const Bad bad[] = {
        {"state off in its last character", EncodeQuery({{"code", "x"}, {"state", wrong_last}}), false},
        {"state one character short", EncodeQuery({{"code", "x"}, {"state", state.substr(1)}}), false},
        {"no state", EncodeQuery({{"code", "x"}}), false},
        {"empty code", EncodeQuery({{"code", ""}, {"state", state}}), false},
        {"a POST", EncodeQuery({{"code", "x"}, {"state", state}}), true},
    };
    for (const Bad& b : bad) {
      Visit v = Redirect(redirect, b.query, b.post);
      EXPECT_EQ(v.status, 400) << b.what;
      EXPECT_EQ(v.body, "Invalid login response") << b.what;
    }
    // Two valid redirects: both see the page, only the first code counts.
    for (const char* code : {"first-code", "second-code"}) {
      // Here the parameters come in the opposite order from the bad cases, so the check does not
      // depend on parameter order.
      Visit v = Redirect(redirect, EncodeQuery({{"state", state}, {"code", code}}));
      EXPECT_EQ(v.status, 200);
      EXPECT_NE(v.body.find("<title>quvela 登录</title>"), std::string::npos);
      EXPECT_NE(v.body.find("登录已完成"), std::string::npos);
      EXPECT_TRUE(HasHeader(v, "Cache-Control: no-store"));
      EXPECT_TRUE(HasHeader(v, "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"));
      EXPECT_TRUE(HasHeader(v, "Content-Type: text/html; charset=utf-8"));
    }
    // A different path on the same loopback host and port gets 404, not the 400 that a bad
    // callback gets.
    Visit other = Redirect(redirect.substr(0, redirect.rfind('/')) + "/elsewhere", "");
    EXPECT_EQ(other.status, 404);
    return {};
  });
  // Google returns the user fetched after the exchange; its Label is the name from /api/me.
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Label(), "小李");
  EXPECT_EQ(saved, "session");
  EXPECT_EQ(opened, StartPage(service.Base()));

  Json start = service.Start();
  const std::string redirect = start.value("redirectUri", "");
  auto parsed = ParseUrl(redirect);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "http");
  EXPECT_EQ(parsed->host, "127.0.0.1");
  EXPECT_EQ(parsed->path, "/callback");
  auto exchanges = service.Exchanges();
  // There is exactly one exchange even though two valid redirects arrived.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].value("code", ""), "first-code");
  const std::string verifier = exchanges[0].value("verifier", "");
  // An unpadded base64url string of 43 characters encodes 32 bytes; 32 × 4 / 3 rounds up to 43.
  ASSERT_EQ(verifier.size(), 43u);
  EXPECT_EQ(start.value("state", "").size(), 43u);
  EXPECT_NE(start.value("state", ""), verifier);
  // Over the verifier's text, not its random bytes.
  EXPECT_EQ(start.value("challenge", ""),
            Base64UrlEncode(Sha256({reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()})));

  // The loopback server is gone with the call.
  auto after = httpclient::Perform(Context::Background(), {.url = redirect}, {.timeout = 2s});
  // Once Google returns, connecting to the old redirect address gets no response at all.
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(httpclient::kNoResponse));
}

// Each case changes the start address in one respect, or makes it unusable. Google must then fail
// with "登录地址无效" before it calls the opener.
TEST(GoogleSignIn, OnlyTheServicesOwnStartPageIsOpened) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> url;
  };
  auto other_port = [](const std::string& base) {
    auto u = ParseUrl(base).value();
    return "http://127.0.0.1:" + std::to_string(std::stoi(u.port) + 1) + "/api/auth/google/start";
  };
  const Case cases[] = {
      {"another port", other_port},
      {"another scheme", [](const std::string& b) { return "https" + b.substr(4) + "/api/auth/google/start"; }},
      {"another host",
       [](const std::string& b) { return "http://localhost:" + ParseUrl(b).value().port + "/api/auth/google/start"; }},
      {"another path", [](const std::string& b) { return b + "/api/auth/google/start/"; }},
      {"not a URL", [](const std::string&) { return std::string("::"); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SignInService service(c.url);
    // With a null token saver nothing can be saved. The flow stops before any exchange anyway.
    Client client(service.Base(), "", nullptr);
    bool opened = false;
    auto user = client.Google(Context::Background(), [&opened](const std::string&) -> Result<void> {
      opened = true;
      return {};
    });
    ASSERT_FALSE(user) << c.what;
    EXPECT_EQ(user.error().message(), "登录地址无效") << c.what;
    EXPECT_FALSE(opened) << c.what;
  }
}

// Cancelling from inside the opener must end Google quickly with the cancel message and close the
// loopback address. An error from the opener must come back unchanged. Neither run may reach the
// exchange.
TEST(GoogleSignIn, EndsAtOnceWhenCancelledOrTheOpenerFails) {
  SignInService service(StartPage);
  Client client(service.Base(), "", nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = client.Google(ctx, [&cancel](const std::string&) -> Result<void> {
    cancel();
    return {};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Google 登录已取消或超时");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  auto closed =
      httpclient::Perform(Context::Background(), {.url = service.Start().value("redirectUri", "")}, {.timeout = 2s});
  EXPECT_FALSE(closed);

  const Error no_browser = Error::New("no browser");
  auto failed =
      client.Google(Context::Background(), [&](const std::string&) -> Result<void> { return Fail(no_browser); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(no_browser));
  // This covers both runs, so neither the cancelled call nor the one whose opener failed exchanged
  // a code.
  EXPECT_TRUE(service.Exchanges().empty());
}

}  // namespace
}  // namespace qv::account
