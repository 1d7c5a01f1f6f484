// The account routes of the relay service over real HTTP, with the real
// account client where a client is wanted.
#include "qvrelay/accounts/accounts_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "account/client.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "httpclient/http_client.h"
#include "qvrelay/accounts/accounts.h"
#include "net/net_fixture.h"
#include "qvrelay/server.h"
#include "support/events.h"
#include "support/relay_service.h"
#include "support/temp_dir.h"

namespace qv::accounts {
namespace {

constexpr const char* kDevCode = "246810";

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logged_ += std::string(line) + "\n";
    });
    ASSERT_TRUE(WriteFileAtomic((dir_.path() / "accounts.json").string(),
                                R"({"secret": "0123456789abcdef0123456789abcdef", "devCode": "246810"})", ".a-",
                                ".tmp"));
    Start();
  }
  void TearDown() override {
    Stop();
    log::SetOutput(stderr);
  }
  void Start() {
    service_.Start(
        {.db_path = (dir_.path() / "relay.db").string(), .accounts_config = (dir_.path() / "accounts.json").string()});
  }
  void Stop() { service_.Stop(); }
  std::string Base() const { return service_.Url(); }

  // A raw request, for what the account client would never send.
  httpclient::Response Raw(const std::string& path, const std::string* body, std::vector<std::string> headers = {}) {
    httpclient::Request request{.url = Base() + path, .headers = std::move(headers)};
    if (body) {
      request.post = true;
      request.body = *body;
    }
    std::vector<std::string> cookies;
    auto r = httpclient::Perform(Context::Background(), request, {.timeout = std::chrono::seconds(10)},
                                 {.header = [this](std::string_view line) {
                                   if (line.starts_with("Set-Cookie:") || line.starts_with("set-cookie:"))
                                     set_cookies_.emplace_back(line.substr(11));
                                 }});
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(httpclient::Response{});
  }
  static std::string ErrorOf(const httpclient::Response& r) {
    return ParseJson(r.body).value_or(Json::object()).value("error", "");
  }

  test::TempDir dir_;
  test::RelayService service_;
  std::vector<std::string> set_cookies_;
  std::mutex log_mu_;
  std::string logged_;
};

TEST_F(AccountRoutesTest, EveryPostWithoutTheCsrfHeaderIsRefused) {
  const std::string body = R"({"phone": "13800000000", "code": "246810"})";
  for (const char* path : {"/api/auth/sms/send", "/api/auth/sms/login", "/api/devices", "/api/devices/claim",
                           "/api/auth/logout", "/api/auth/native/start", "/api/auth/native/exchange"}) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{"Content-Type: application/json"},
          std::vector<std::string>{"Content-Type: application/json", "X-QV-CSRF: 0"},
          std::vector<std::string>{"Content-Type: text/plain", "X-QV-CSRF: true"}}) {
      auto r = Raw(path, &body, headers);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(ErrorOf(r), accounts::kErrCsrf) << path;
    }
  }
  EXPECT_TRUE(set_cookies_.empty());
  // The same login with the header goes through.
  auto sent = Raw("/api/auth/sms/send", &body, {"X-QV-CSRF: 1"});
  EXPECT_EQ(sent.status, 200) << sent.body;
  auto in = Raw("/api/auth/sms/login", &body, {"X-QV-CSRF: 1"});
  EXPECT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(set_cookies_.size(), 1u);
  // Plain http here, so no Secure.
  EXPECT_TRUE(set_cookies_[0].ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << set_cookies_[0];
}

TEST_F(AccountRoutesTest, WrongMethodsAndBodiesAreRefusedInChinese) {
  const std::string not_json = "phone=1";
  const std::string empty = "{}";
  struct Case {
    const char* path;
    const std::string* body;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"/api/auth/sms/send", nullptr, 405, accounts::kErrBadRequest},
      {"/api/auth/sms/send", &not_json, 400, accounts::kErrBadRequest},
      {"/api/me", nullptr, 401, accounts::kErrSignedOut},
      {"/api/devices", nullptr, 401, accounts::kErrSignedOut},
      {"/api/devices/claim", nullptr, 405, accounts::kErrBadRequest},
      {"/api/devices/claim", &empty, 401, accounts::kErrSignedOut},
  };
  for (const Case& c : cases) {
    auto r = Raw(c.path, c.body, {"X-QV-CSRF: 1"});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  auto config = Raw("/api/auth/config", nullptr);
  EXPECT_EQ(ParseJson(config.body).value_or(Json()), Json({{"google", false}, {"devCode", true}}));
}

TEST_F(AccountRoutesTest, ATokenSurvivesARestartAndEndsAtLogout) {
  std::string saved;
  auto save = [&saved](const std::string& token) -> Result<void> {
    saved = token;
    return {};
  };
  {
    account::Client client(Base() + "/", "", save);
    ASSERT_TRUE(client.SendCode(Context::Background(), "13800000000"));
    auto user = client.Login(Context::Background(), "13800000000", kDevCode);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->phone, "13800000000");
    EXPECT_EQ(saved.size(), 43u);
  }
  Stop();
  Start();
  account::Client client(Base(), saved, save);
  auto user = client.Me(Context::Background());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->phone, "13800000000");
  const std::string token = saved;
  ASSERT_TRUE(client.Logout(Context::Background()));
  EXPECT_EQ(saved, "");
  // The old token is dead at the service too, not just forgotten here.
  account::Client replay(Base(), token, nullptr);
  auto after = replay.Me(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), accounts::kErrSignedOut);
  std::lock_guard lock(log_mu_);
  EXPECT_EQ(logged_.find(token), std::string::npos);
  EXPECT_EQ(logged_.find(kDevCode), std::string::npos);
}

TEST_F(AccountRoutesTest, BrowserSignInsWaitingForTheProviderHoldNoNetworkThread) {
  // An OpenID provider that keeps every discovery request until released.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<net::HttpServer::Reply> held;
  bool released = false;
  net::testing::ServingServer provider;
  const auto discovery = [&] {
    const std::string issuer = provider.Url("http", "");
    return net::HttpResponse(200, "application/json",
                             Json({{"issuer", issuer},
                                   {"authorization_endpoint", issuer + "/authorize"},
                                   {"token_endpoint", issuer + "/token"}})
                                 .dump());
  };
  provider.server().HandleLater("/.well-known/openid-configuration",
                                [&](const net::HttpRequest&, net::HttpServer::Reply reply) {
                                  std::lock_guard lock(mu);
                                  if (released) return reply(discovery());
                                  held.push_back(std::move(reply));
                                  changed.notify_all();
                                });
  provider.Start();
  Stop();
  ASSERT_TRUE(WriteFileAtomic((dir_.path() / "accounts.json").string(),
                              R"({"secret": "0123456789abcdef0123456789abcdef", "devCode": "246810", "oidc": )" +
                                  Json({{"issuer", provider.Url("http", "")}, {"clientId", "c"}, {"clientSecret", "s"}})
                                      .dump() +
                                  "}",
                              ".a-", ".tmp"));
  Start();

  // Each sign-in is begun by the program, then its start page is opened.
  constexpr int kSignIns = 30;  // beyond the 4 running and 16 waiting
  std::vector<std::string> starts;
  for (int i = 0; i < kSignIns; ++i) {
    const std::string body = Json({{"challenge", std::string(43, 'a')},
                                   {"redirectUri", "http://127.0.0.1:9/callback"},
                                   {"state", "s" + std::to_string(i)}})
                                 .dump();
    auto begun = Raw("/api/auth/native/start", &body, {"X-QV-CSRF: 1", "Content-Type: application/json"});
    ASSERT_EQ(begun.status, 200) << begun.body;
    starts.push_back(ParseJson(begun.body).value().value("url", ""));
  }
  int redirected = 0;  // these three guarded by mu
  int busy = 0;
  std::vector<std::thread> browsers;
  for (const std::string& url : starts) {
    browsers.emplace_back([&, url] {
      auto r = httpclient::Perform(Context::Background(), {.url = url}, {.timeout = std::chrono::seconds(60)});
      std::lock_guard lock(mu);
      if (r && r->status == 302) ++redirected;
      if (r && r->status == 503 && ParseJson(r->body).value_or(Json()).value("error", "") == "登录请求过多，请稍后重试")
        ++busy;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.size() == 4; }));
  }
  {
    // What neither runs nor waits is refused at once.
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return busy >= kSignIns - 20; })) << busy;
  }
  // The service answers everything else meanwhile.
  auto health = httpclient::Perform(Context::Background(), {.url = Base() + "/healthz"}, {.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);

  {
    std::lock_guard lock(mu);
    released = true;
    for (auto& reply : held) reply(discovery());
    held.clear();
  }
  for (auto& t : browsers) t.join();
  std::lock_guard lock(mu);
  // Each was answered: sent on to the provider, or refused at once. (A
  // sign-in arriving before a free thread has taken its job from the queue
  // may be refused too, so the split is not exact.)
  EXPECT_EQ(redirected + busy, kSignIns);
  EXPECT_GE(redirected, 4);
}

TEST(AccountsConfig, OnlyCompleteAndSafeConfigurationsLoad) {
  test::TempDir dir;
  const std::string secret = R"("secret": "0123456789abcdef")";
  struct Case {
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"{" + secret + R"(, "devCode": "123456"})", true},
      {"{" + secret + R"(, "smsWebhook": "https://sms.example/send"})", true},
      {"{" + secret + R"(, "smsWebhook": "http://127.0.0.1:9/send"})", true},
      {"{" + secret + R"(, "smsWebhook": "http://sms.example/send"})", false},  // a secret in the clear
      {"{" + secret + "}", false},                                              // no way to deliver codes
      {"{" + secret + R"(, "devCode": "123456", "smsWebhook": "https://sms.example/"})", false},
      {"{" + secret + R"(, "devCode": "12345"})", false},
      {R"({"secret": "short", "devCode": "123456"})", false},
      {R"({"devCode": "123456"})", false},
      {"{" + secret +
           R"(, "devCode": "123456", "oidc": {"issuer": "https://id.example", "clientId": "c", "clientSecret": "s"}})",
       true},
      {"{" + secret +
           R"(, "devCode": "123456", "oidc": {"issuer": "http://id.example", "clientId": "c", "clientSecret": "s"}})",
       false},
      {"{" + secret + R"(, "devCode": "123456", "oidc": {"issuer": "https://id.example", "clientId": "c"}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "accounts.json").string();
    ASSERT_TRUE(WriteFileAtomic(path, c.text, ".a-", ".tmp"));
    auto loaded = LoadAccountsConfig(path);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.text << (loaded ? "" : ": " + loaded.error().message());
  }
}

// The first event containing `text`, waiting up to 10 s for it.
std::optional<std::string> AwaitContaining(test::Events& events, std::string_view text) {
  return events.Await([text](const std::string& e) { return e.find(text) != std::string::npos; });
}

TEST(SmsWebhook, PostsThePhoneAndCodeInTheBackgroundAndLogsFailuresWithoutTheCode) {
  test::Events logged;
  log::SetSink([&logged](std::string_view line) { logged.Add(std::string(line)); });
  for (int status : {200, 204, 302, 500}) {
    SCOPED_TRACE(status);
    test::Events posted;
    net::testing::ServingServer gateway;
    gateway.server().Handle("/send", [&posted, status](const net::HttpRequest& request) {
      posted.Add(request.method + " " + request.body);
      return net::HttpResponse(status, "text/plain", "");
    });
    gateway.Start();
    auto sender = WebhookSender(gateway.Url("http", "/send"));
    const std::string code = "90" + std::to_string(status);
    ASSERT_TRUE(sender->Send("+8613800000000", code));
    auto got = AwaitContaining(posted, "POST ");
    ASSERT_TRUE(got) << posted.All();
    EXPECT_EQ(ParseJson(got->substr(5)).value_or(Json()), Json({{"phone", "+8613800000000"}, {"code", code}}));
    if (status >= 300) {
      EXPECT_TRUE(AwaitContaining(logged, fmt::format("SMS webhook: status {}", status))) << logged.All();
    }
    sender.reset();  // waits for its worker
  }
  // Nobody there.
  net::testing::ServingServer closed;
  closed.Start();
  const std::string url = closed.Url("http", "/send");
  ASSERT_TRUE(closed.Stop());
  auto sender = WebhookSender(url);
  ASSERT_TRUE(sender->Send("+8613800000000", "777555"));
  EXPECT_TRUE(AwaitContaining(logged, "SMS webhook: no response")) << logged.All();
  sender.reset();
  const std::string all = logged.All();
  for (const char* code : {"90200", "90500", "777555"}) EXPECT_EQ(all.find(code), std::string::npos) << all;
  log::SetOutput(stderr);
}

}  // namespace
}  // namespace qv::accounts
