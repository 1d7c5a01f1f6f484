/*
 * Signs the user in through a browser, with a loopback HTTP server catching the redirect. A random
 * verifier and a random state are made, and only the SHA-256 challenge of the verifier goes to the
 * service's start call. The returned start URL is checked against the client's base address before
 * `open` shows it. The `/callback` handler checks the state and passes the code through a CodeSlot
 * to the waiting call. That code is then exchanged together with the verifier. One deadline from
 * kGoogleLimit covers every step, including the wait for the browser.
 */
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "account/client.h"
#include "base/encoding.h"
#include "base/one_shot.h"
#include "base/query.h"
#include "base/url.h"
#include "net/http_server.h"

namespace qv::account {
namespace {

// The only path the service's returned URL may have; any other path fails with kBadLoginAddress.
constexpr std::string_view kStartPath = "/api/auth/google/start";

constexpr std::string_view kDonePage =
    "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>quvela 登录</title></head>"
    "<body style=\"background:#111315;color:#e9edf3;font:18px system-ui;padding:80px\">"
    "<h1>登录已完成</h1><p>请返回 quvela 客户端，您可以关闭此页面。</p></body></html>\n";

// 32 random bytes in base64url; a failing random source is wrapped and returned.
Result<std::string> RandomText() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(Error::Wrap("random source", bytes.error()));
  return Base64UrlEncode(*bytes);
}

// The one-slot hand-over between the loopback server's handler and the
// waiting sign-in: the first code stays, later ones are dropped.
class CodeSlot {
 public:
  void Offer(std::string code) {
    {
      std::lock_guard lock(mu_);
      // Only the first code is kept, so Fire runs at most once; it runs after the lock is
      // released, so the woken waiter can take the lock at once.
      if (code_) return;
      code_ = std::move(code);
    }
    filled_.Fire();
  }
  std::optional<std::string> Wait(const Context& ctx) {
    // Nothing when ctx ends before any code was offered.
    if (!filled_.Wait(ctx)) return std::nullopt;
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> code_;
  OneShot filled_;
};

// The loopback server, serving on a thread of its own until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::HttpServer::Handler callback)
      : server_(net::HttpServer::Options{.header_timeout = std::chrono::seconds(5)}) {
    server_.Handle("/callback", std::move(callback));
  }
  ~LoopbackServer() {
    // stop_ starts as a no-op, so destroying a server whose Start failed or never ran is harmless.
    stop_();
    if (thread_.joinable()) thread_.join();
  }
  Result<void> Start() {
    if (auto r = server_.Listen("127.0.0.1:0"); !r) return r;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    stop_ = cancel;
    // The thread uses `this`; the join in the destructor keeps server_ alive until Serve returns.
    thread_ = std::thread([this, ctx = ctx] { (void)server_.Serve(ctx); });
    return {};
  }
  std::string Address() const { return server_.Address(); }

 private:
  net::HttpServer server_;
  Context::CancelFunc stop_ = [] {};
  std::thread thread_;
};

}  // namespace

Result<User> Client::Google(const Context& caller, const OpenFunc& open) {
  auto [ctx, cancel] = Context::WithTimeout(caller, kGoogleLimit);
  // Runs cancel on every return path, including the early failures below.
  struct Cancel {
    Context::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  auto verifier = RandomText();
  if (!verifier) return Fail(verifier.error());
  auto state = RandomText();
  if (!state) return Fail(state.error());
  // Only this digest leaves in the start call; the verifier itself is sent only with the exchange,
  // after a code came back.
  const std::string challenge =
      Base64UrlEncode(Sha256({reinterpret_cast<const uint8_t*>(verifier->data()), verifier->size()}));

  CodeSlot slot;
  // slot is declared before server, so the server and its thread are gone before the slot the
  // handler points at is destroyed.
  LoopbackServer server([&slot, expected = *state](const net::HttpRequest& request) {
    std::string got_state = QueryValue(request.query, "state").value_or("");
    std::string code = QueryValue(request.query, "code").value_or("");
    // A non-GET request, a wrong state (compared in constant time) or an empty code gets 400 and
    // leaves the slot untouched.
    if (request.method != "GET" || !ConstantTimeEqual(got_state, expected) || code.empty())
      return net::HttpResponse(400, "text/plain; charset=utf-8", "Invalid login response");
    net::HttpResponse page(200, "text/html; charset=utf-8", std::string(kDonePage));
    page.headers = {{"Cache-Control", "no-store"},
                    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
    slot.Offer(std::move(code));
    return page;
  });
  if (auto r = server.Start(); !r) return Fail(r.error());
  const std::string redirect = "http://" + server.Address() + "/callback";

  Json start = {{"challenge", challenge}, {"redirectUri", redirect}, {"state", *state}};
  auto answer = Call(ctx, "/api/auth/native/start", &start);
  if (!answer) return Fail(answer.error());
  std::string url_text;
  // A missing or malformed answer leaves url_text empty, which the check below then rejects.
  if (auto parsed = ParseJson(*answer); parsed && parsed->is_object()) (void)ReadField(*parsed, "url", url_text);

  // Only the service's own start page may be opened.
  auto url = ParseUrl(url_text);
  auto base = ParseUrl(base_);
  if (!url || !base || url->scheme != base->scheme || !url->has_authority || url->HostPort() != base->HostPort() ||
      url->path != kStartPath)
    return Fail(kBadLoginAddress);
  // Rebuilt from the checked parts, so nothing else the parsed URL held reaches the browser.
  std::string address = url->scheme + "://" + url->HostPort() + url->path;
  if (!url->query.empty()) address += "?" + url->query;
  if (auto r = open(address); !r) return Fail(r.error());

  // No code before the deadline or the caller's cancel ends the sign-in as kGoogleCancelled.
  auto code = slot.Wait(ctx);
  if (!code) return Fail(kGoogleCancelled);
  Json exchange = {{"code", *code}, {"verifier", *verifier}};
  if (auto r = Call(ctx, "/api/auth/native/exchange", &exchange); !r) return Fail(r.error());
  return Me(ctx);
}

}  // namespace qv::account
