/*
 * Tests the account Client against a local HTTP service that answers each path with a scripted
 * reply and records every request it gets. The table test builds a fresh service and client per
 * case, runs one operation, then checks the error text, each request's method, target, body and
 * Cookie header, and the tokens handed to the save callback. One extra Me call at the end shows
 * which token the client holds afterwards. Other tests cover a refused port, a silent server whose
 * caller's context runs out, a context cancelled before the call, and how User::Label falls back.
 */
#include "account/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "net/net_fixture.h"
#include "net/tunnel_fixture.h"

namespace qv::account {
namespace {

using namespace std::chrono_literals;
using net::HttpRequest;
using net::HttpResponse;

// A path missing from the script gets this default: status 200, JSON, body "{}".
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
  std::vector<std::string> set_cookies;
};

// A service that answers each path with its scripted reply and records every
// request it gets.
class ScriptedService {
 public:
  explicit ScriptedService(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    // Recording and Requests both take mu_, so the handler and the test never touch requests_ at
    // the same time.
    served_.server().HandleDefault([this](const HttpRequest& req) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      Reply reply;
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
      HttpResponse res{reply.status, reply.content_type, reply.body};
      // Each scripted cookie becomes its own Set-Cookie header, in order, so a case can send
      // "other=1" before "qv_token=new" and check that only the qv_token one is taken.
      for (const auto& c : reply.set_cookies) res.headers.emplace_back("Set-Cookie", c);
      return res;
    });
    // Started only after the handler is set, so no request can arrive without one.
    served_.Start();
  }

  std::string Url(const std::string& path) const { return served_.Url("http", path); }
  // Returns a copy, so the test can inspect it while the server keeps recording.
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  net::testing::ServingServer served_;
  std::map<std::string, Reply> replies_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// A request without a body ends in a space, as in "GET /api/me ".
std::string Summary(const HttpRequest& r) { return r.method + " " + r.target + " " + r.body; }

const User kUser{.id = 42, .phone = "13800000000", .name = "小王"};
// The extra "extra" field must be ignored when decoding; the other fields match kUser.
const std::string kUserJson = R"({"id":42,"phone":"13800000000","name":"小王","extra":[1]})";

// A valid JSON object whose end lies at `end_at` bytes, followed by junk up
// to twice the cut.
std::string PaddedConfig(size_t end_at) {
  // With end_at = kBodyLimit the closing brace is byte kBodyLimit - 1, the last byte kept, so the
  // object decodes; with kBodyLimit + 1 it is the first byte cut. The junk brings the body to 2 *
  // kBodyLimit bytes; end_at must exceed the opening text's length.
  std::string body = R"({"google":true,"devCode":true)";
  body.append(end_at - body.size() - 1, ' ');
  body += "}";
  body.append(2 * Client::kBodyLimit - body.size(), 'x');
  return body;
}

TEST(ClientTest, RequestsAgainstScriptedService) {
  using Op = std::function<Result<void>(Client&, const Context&)>;
  // me(User{}) expects the empty user that the default "{}" reply decodes to, or ends on the
  // case's error before comparing.
  auto me = [](const User& want) -> Op {
    return [want](Client& c, const Context& ctx) -> Result<void> {
      auto u = c.Me(ctx);
      if (!u) return Fail(u.error());
      EXPECT_EQ(u->id, want.id);
      EXPECT_EQ(u->phone, want.phone);
      EXPECT_EQ(u->name, want.name);
      return {};
    };
  };
  auto login = [](Client& c, const Context& ctx) -> Result<void> {
    auto u = c.Login(ctx, "13800000000", "123456");
    if (!u) return Fail(u.error());
    EXPECT_EQ(u->id, kUser.id);
    return {};
  };
  auto config = [](Client& c, const Context& ctx) -> Result<void> {
    auto got = c.Config(ctx);
    if (!got) return Fail(got.error());
    EXPECT_TRUE(got->google);
    EXPECT_TRUE(got->dev_code);
    return {};
  };
  auto send_code = [](Client& c, const Context& ctx) { return c.SendCode(ctx, "13800000000"); };
  auto logout = [](Client& c, const Context& ctx) { return c.Logout(ctx); };
  auto devices = [](Client& c, const Context& ctx) -> Result<void> {
    auto got = c.Devices(ctx);
    if (!got) return Fail(got.error());
    EXPECT_EQ(got->size(), 2u);
    if (got->size() == 2) {
      EXPECT_EQ((*got)[0].id, "123456789");
      EXPECT_EQ((*got)[0].name, "办公室");
      EXPECT_TRUE((*got)[0].online);
      EXPECT_FALSE((*got)[1].online);
      EXPECT_EQ((*got)[1].source, "");
    }
    return {};
  };

  // want_saved lists every token the client offered to save, including one whose save failed.
  struct Case {
    std::string name;
    std::string base_suffix;  // after "http://host:port"
    std::string saved_token;
    bool save_fails = false;
    std::map<std::string, Reply> replies;
    Op op;
    std::string want_error;                  // empty: success
    std::vector<std::string> want_requests;  // "METHOD target body"
    std::vector<std::string> want_cookies;   // the Cookie header of each request
    std::vector<std::string> want_saved;
    // The Cookie header of a request made afterwards.
    std::string want_next_cookie;
  } cases[] = {
      {.name = "trailing slash of the base is dropped",
       .base_suffix = "/",
       .replies = {{"/api/me", {.body = kUserJson}}},
       .op = me(kUser),
       .want_requests = {"GET /api/me "},
       .want_cookies = {""}},
      {.name = "only one trailing slash is dropped",
       .base_suffix = "//",
       .op = me(User{}),
       .want_requests = {"GET //api/me "},
       .want_cookies = {""}},
      {.name = "a signed-in GET sends the token",
       .saved_token = "tok-1",
       .replies = {{"/api/devices",
                    {.body = R"({"devices":[{"deviceId":"123456789","name":"办公室","online":true},)"
                             R"({"deviceId":"987654321","name":"家"}]})"}}},
       .op = devices,
       .want_requests = {"GET /api/devices "},
       .want_cookies = {"qv_token=tok-1"},
       .want_next_cookie = "qv_token=tok-1"},
      {.name = "a POST carries its JSON body",
       .op = send_code,
       .want_requests = {R"(POST /api/auth/sms/send {"phone":"13800000000"})"},
       .want_cookies = {""}},
      {.name = "login takes the new token, then reads the user with it",
       .saved_token = "old",
       .replies = {{"/api/auth/sms/login", {.set_cookies = {"other=1; Path=/", "qv_token=new; Path=/; HttpOnly"}}},
                   {"/api/me", {.body = kUserJson}}},
       .op = login,
       .want_requests = {R"(POST /api/auth/sms/login {"code":"123456","phone":"13800000000"})", "GET /api/me "},
       .want_cookies = {"qv_token=old", "qv_token=new"},
       .want_saved = {"new"},
       .want_next_cookie = "qv_token=new"},
      {.name = "logout with a deleting cookie empties the token",
       .saved_token = "tok-1",
       .replies = {{"/api/auth/logout", {.set_cookies = {"qv_token=; Path=/; Max-Age=0"}}}},
       .op = logout,
       .want_requests = {"POST /api/auth/logout {}"},
       .want_cookies = {"qv_token=tok-1"},
       .want_saved = {""}},
      {.name = "a negative Max-Age deletes too; Expires is not read",
       .saved_token = "tok-1",
       .replies = {{"/api/auth/logout",
                    {.set_cookies = {"qv_token=gone; Max-Age=-1",
                                     "qv_token=kept; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}}},
       .op = logout,
       .want_requests = {"POST /api/auth/logout {}"},
       .want_cookies = {"qv_token=tok-1"},
       .want_saved = {"", "kept"},
       .want_next_cookie = "qv_token=kept"},
      {.name = "a 401 returns its text and ignores its cookie",
       .saved_token = "tok-1",
       .replies = {{"/api/me", {.status = 401, .body = R"({"error":"请先登录"})", .set_cookies = {"qv_token=evil"}}}},
       .op = me(User{}),
       .want_error = "请先登录",
       .want_requests = {"GET /api/me "},
       .want_cookies = {"qv_token=tok-1"},
       .want_next_cookie = "qv_token=tok-1"},
      {.name = "a 500 with HTML gives the general text",
       .replies = {{"/api/auth/config",
                    {.status = 500, .content_type = "text/html", .body = "<html><body>Bad Gateway</body></html>"}}},
       .op = config,
       .want_error = std::string(kRequestFailedText),
       .want_requests = {"GET /api/auth/config "},
       .want_cookies = {""}},
      {.name = "a 400 with an empty error gives the general text",
       .replies = {{"/api/auth/sms/send", {.status = 400, .body = R"({"error":""})"}}},
       .op = send_code,
       .want_error = std::string(kRequestFailedText),
       .want_requests = {R"(POST /api/auth/sms/send {"phone":"13800000000"})"},
       .want_cookies = {""}},
      {.name = "a body is cut at 1 MiB before decoding",
       .replies = {{"/api/auth/config", {.body = PaddedConfig(Client::kBodyLimit)}}},
       .op = config,
       .want_requests = {"GET /api/auth/config "},
       .want_cookies = {""}},
      {.name = "a body whose end lies past 1 MiB fails to decode",
       .replies = {{"/api/auth/config", {.body = PaddedConfig(Client::kBodyLimit + 1)}}},
       .op = config,
       .want_error = "decode response:",
       .want_requests = {"GET /api/auth/config "},
       .want_cookies = {""}},
      {.name = "a failing save keeps the old token",
       .saved_token = "old",
       .save_fails = true,
       .replies = {{"/api/auth/sms/login", {.set_cookies = {"qv_token=new"}}}},
       .op = login,
       .want_error = "保存登录态失败",
       .want_requests = {R"(POST /api/auth/sms/login {"code":"123456","phone":"13800000000"})"},
       .want_cookies = {"qv_token=old"},
       .want_saved = {"new"},
       .want_next_cookie = "qv_token=old"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service and client per case, so no requests or tokens carry over between cases.
    ScriptedService service(c.replies);
    std::vector<std::string> saved;
    // Records each token before failing, so "a failing save keeps the old token" sees "new"
    // offered while the next request still sends "qv_token=old".
    Client client(service.Url(c.base_suffix), c.saved_token, [&](const std::string& token) -> Result<void> {
      saved.push_back(token);
      if (c.save_fails) return Fail("disk full");
      return {};
    });
    auto ctx = Context::Background();

    auto got = c.op(client, ctx);
    // Empty want_error means success; one ending in ':' is matched as a prefix, as "decode
    // response:" whose rest comes from the decoder; any other must match exactly.
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else if (got) {
      ADD_FAILURE() << "no error, want " << c.want_error;
    } else if (c.want_error.ends_with(':')) {
      EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want_error);
    }

    auto requests = service.Requests();
    std::vector<std::string> summaries, cookies;
    for (const auto& r : requests) {
      summaries.push_back(Summary(r));
      cookies.push_back(r.Header("Cookie"));
      // Every request, GET included, is checked for the JSON Content-Type; only a POST is expected
      // to carry X-QV-CSRF "1".
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.target;
      EXPECT_EQ(r.Header("X-QV-CSRF"), r.method == "POST" ? "1" : "") << r.target;
    }
    EXPECT_EQ(summaries, c.want_requests);
    EXPECT_EQ(cookies, c.want_cookies);
    EXPECT_EQ(saved, c.want_saved);

    // Whatever the next request's reply, it shows which token is held.
    (void)client.Me(ctx);
    requests = service.Requests();
    // Exactly one more request than the case expected, so the extra Me went out and the operation
    // made no others.
    ASSERT_EQ(requests.size(), c.want_requests.size() + 1);
    EXPECT_EQ(requests.back().Header("Cookie"), c.want_next_cookie);
  }
}

TEST(ClientTest, NoAnswerIsUnreachable) {
  net::testing::SilentServer silent;
  std::string closed_url;
  {
    // Once this scope ends, nothing listens on gone's port, so dialling it is refused.
    net::testing::SilentServer gone;
    closed_url = "http://127.0.0.1:" + std::to_string(gone.port());
  }

  struct Case {
    std::string name;
    std::string url;
    // 10 s for the refused port, which must fail on its own, well inside the limit; 300 ms for the
    // silent server, where the context ending is what stops the wait.
    std::chrono::milliseconds context_limit;
  } cases[] = {
      {"connection refused", closed_url, 10s},
      {"the caller's context ends while waiting", "http://127.0.0.1:" + std::to_string(silent.port()), 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No save callback: Logout's outcome here never reaches saving a token.
    Client client(c.url, "tok", nullptr);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.context_limit);
    auto start = std::chrono::steady_clock::now();
    auto got = client.Logout(ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kUnreachable));
    // Both ways of getting no answer give the same unreachable error and text.
    EXPECT_EQ(got.error().message(), "服务暂时无法连接");
    // Under 5 s shows that neither case waited out the 10 s context or any longer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(ClientTest, CancelledContextSendsNothing) {
  ScriptedService service({});
  Client client(service.Url(""), "", nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the client must give up without sending anything.
  cancel();
  auto got = client.Me(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kUnreachable));
  EXPECT_TRUE(service.Requests().empty());
}

TEST(UserTest, Label) {
  struct Case {
    User user;
    std::string want;
  } cases[] = {
      {{.id = 1, .phone = "13800000000", .name = "小王"}, "小王"},
      {{.id = 1, .phone = "13800000000"}, "13800000000"},
      {{.id = 1}, "已登录"},
  };
  // Label falls back from the name to the phone, then to "已登录" when both are empty.
  for (const auto& c : cases) EXPECT_EQ(c.user.Label(), c.want);
}

}  // namespace
}  // namespace qv::account
