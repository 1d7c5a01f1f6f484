/*
 * Serves the account service over HTTP. Serve answers the JSON API synchronously, while
 * ServeSignIn hands the browser sign-in's two GET paths to a worker pool, since they wait on the
 * provider. It also loads the configuration and makes a webhook SMS sender. A native sign-in
 * crosses both: the program posts a PKCE challenge, loopback redirect and state to native/start
 * and gets a URL with a key. The browser goes through the provider to the callback, which
 * redirects to the loopback address with a one-time code. The program posts code and verifier to
 * native/exchange and receives the qv_token cookie.
 */
#include "qvrelay/accounts/accounts_http.h"


#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/query.h"
#include "base/text.h"
#include "httpclient/http_client.h"

namespace qv::accounts {
namespace {

constexpr std::string_view kCookieName = "qv_token";
constexpr std::size_t kConfigLimit = 64 * 1024;
constexpr std::chrono::milliseconds kOutboundTimeout{10000};
constexpr std::size_t kWebhookQueue = 1000;
constexpr std::string_view kCallbackPath = "/api/auth/google/callback";
constexpr std::string_view kStartPath = "/api/auth/google/start";
// Browser sign-ins in progress at once, and waiting beyond those.
constexpr std::size_t kSignInThreads = 4;
constexpr std::size_t kSignInQueue = 16;
constexpr std::string_view kErrSignInBusy = "登录请求过多，请稍后重试";

// Bytes in a value that are not UTF-8 are replaced, so dump does not throw. no-store keeps tokens
// and user data out of caches.
net::HttpResponse JsonResponse(int status, const Json& body) {
  net::HttpResponse r(status, "application/json; charset=utf-8",
                      body.dump(-1, ' ', false, Json::error_handler_t::replace));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

net::HttpResponse ErrorResponse(const accounts::ApiError& e) { return JsonResponse(e.status, {{"error", e.text}}); }
net::HttpResponse ErrorResponse(int status, std::string_view text) {
  return ErrorResponse(accounts::ApiError{status, std::string(text)});
}

// A 302 with an empty body. It sends the browser to the provider, and back to the program's
// loopback address.
net::HttpResponse Redirect(const std::string& location) {
  net::HttpResponse r(302, "text/plain; charset=utf-8", "");
  r.headers.emplace_back("Location", location);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The first "qv_token" of the request's Cookie header.
std::string TokenOf(const net::HttpRequest& request) {
  // Example: "a=1; qv_token=xyz" gives "xyz", while "qv_tokens=1" is skipped because the character
  // after the name must be '='. No header or no match gives the empty token, which Accounts treats
  // as signed out.
  const std::string header = request.Header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.starts_with(kCookieName) && pair.size() > kCookieName.size() && pair[kCookieName.size()] == '=')
      return std::string(pair.substr(kCookieName.size() + 1));
  }
  return "";
}

// The body as an object of strings; nothing when it is not one.
std::optional<std::map<std::string, std::string>> Fields(const net::HttpRequest& request) {
  // Members that are not strings are dropped. A route reading a missing field through operator[]
  // gets the empty string.
  auto json = ParseJson(request.body);
  if (!json || !json->is_object()) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : json->items()) {
    if (v.is_string()) fields[k] = v.get<std::string>();
  }
  return fields;
}

bool LoopbackCallback(const std::string& uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kSuffix = "/callback";
  if (!uri.starts_with(kPrefix) || !uri.ends_with(kSuffix)) return false;
  std::string_view port = std::string_view(uri).substr(kPrefix.size(), uri.size() - kPrefix.size() - kSuffix.size());
  if (port.empty() || port.size() > 5 || port.front() == '0' ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

bool Base64UrlText(std::string_view s, std::size_t size) {
  // Used with 43 characters: the length of an unpadded base64url SHA-256, as S256 produces.
  return s.size() == size && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                 std::string_view::npos;
}

Json UserJson(const store::User& u) { return {{"id", u.id}, {"phone", u.phone}, {"name", u.name}}; }

// Hands codes to the gateway on a thread of its own: the network threads that
// take the requests must never wait for it.
class Webhook : public accounts::SmsSender {
 public:
  // One delivery thread, with at most kWebhookQueue (1000) codes waiting for it.
  explicit Webhook(std::string url) : url_(std::move(url)), delivery_(1, kWebhookQueue) {}

  // Accepted for delivery; a gateway that fails is only logged (without the
  // code), since the user is already waiting for the SMS.
  Result<void> Send(const std::string& phone, const std::string& code) override {
    Json body = {{"phone", phone}, {"code", code}};
    // The body is serialised now and captured by value, so the job holds its own copy. TryRun
    // fails when the queue is full, and SendCode answers that with 502.
    if (!delivery_.TryRun([this, body = body.dump()](const Context& ctx) { Deliver(ctx, body); })) {
      return Fail("SMS webhook: too many codes waiting");
    }
    return {};
  }

 private:
  void Deliver(const Context& ctx, const std::string& body) {
    // Waits at most 10 s and takes at most 4096 bytes of reply; the reply body itself is not used.
    auto response = httpclient::Perform(
        ctx, {.url = url_, .post = true, .body = body, .headers = {"Content-Type: application/json"}},
        {.timeout = kOutboundTimeout, .body_limit = 4096});
    if (!response) {
      log::Printf("qvrelay: accounts: SMS webhook: {}", response.error());
    } else if (response->status < 200 || response->status > 299) {
      log::Printf("qvrelay: accounts: SMS webhook: status {}", response->status);
    }
  }

  const std::string url_;
  WorkPool delivery_;  // last: its job uses url_
};

}  // namespace

Result<AccountsConfig> LoadAccountsConfig(const std::string& path) {
  auto text = ReadFileLimited(path, kConfigLimit);
  if (!text) return Fail(Error::Wrapf(text.error(), "accounts config {}", path));
  auto json = ParseJson(*text);
  if (!json || !json->is_object()) return Fail(Error::Format("accounts config {}: not a JSON object", path));
  AccountsConfig c;
  // All three reads run before any result is checked, and the first failure in this order is the
  // one reported.
  for (auto r : {ReadField(*json, "secret", c.secret), ReadField(*json, "devCode", c.dev_code),
                 ReadField(*json, "smsWebhook", c.sms_webhook)}) {
    if (!r) return Fail(Error::Wrapf(r.error(), "accounts config {}", path));
  }
  // The secret keys the code MACs in Accounts, so a short one is refused.
  if (c.secret.size() < 16)
    return Fail(Error::Format("accounts config {}: \"secret\" needs 16 characters or more", path));
  if (!c.dev_code.empty() &&
      (c.dev_code.size() != 6 || c.dev_code.find_first_not_of("0123456789") != std::string::npos))
    return Fail(Error::Format("accounts config {}: \"devCode\" must be 6 digits", path));
  // Equal emptiness means both are missing or both are set; exactly one must be given.
  if (c.dev_code.empty() == c.sms_webhook.empty())
    return Fail(Error::Format("accounts config {}: give one of \"devCode\" and \"smsWebhook\"", path));
  if (!c.sms_webhook.empty() && !SafeEndpoint(c.sms_webhook))
    return Fail(Error::Format("accounts config {}: \"smsWebhook\" must use https (http only on loopback)", path));
  // The provider section is optional, and null counts as absent; c.oidc is assigned only here.
  if (auto it = json->find("oidc"); it != json->end() && !it->is_null()) {
    OidcConfig o;
    for (auto r : {ReadField(*it, "issuer", o.issuer), ReadField(*it, "clientId", o.client_id),
                   ReadField(*it, "clientSecret", o.client_secret)}) {
      if (!r) return Fail(Error::Wrapf(r.error(), "accounts config {}: oidc", path));
    }
    if (!SafeEndpoint(o.issuer) || o.client_id.empty() || o.client_secret.empty())
      return Fail(Error::Format("accounts config {}: oidc needs an https issuer, clientId and clientSecret", path));
    c.oidc = std::move(o);
  }
  return c;
}

std::shared_ptr<accounts::SmsSender> WebhookSender(std::string url) { return std::make_shared<Webhook>(std::move(url)); }

net::HttpResponse AccountsDisabled() { return ErrorResponse(404, "账号服务未启用"); }

AccountRoutes::AccountRoutes(accounts::Accounts& accounts, std::unique_ptr<OidcClient> oidc, Settings settings)
    : accounts_(accounts),
      oidc_(std::move(oidc)),
      settings_(std::move(settings)),
      sign_in_(kSignInThreads, kSignInQueue) {
  // Only one trailing '/' is dropped, so Origin() joined with a path such as kStartPath gives a
  // single slash.
  if (settings_.public_url.ends_with('/')) settings_.public_url.pop_back();
}
AccountRoutes::~AccountRoutes() = default;

const std::vector<std::string>& AccountRoutes::Paths() {
  static const std::vector<std::string> paths = {
      "/api/auth/config", "/api/auth/sms/send",     "/api/auth/sms/login",
      "/api/me",          "/api/devices",           "/api/devices/claim",
      "/api/auth/logout", "/api/auth/native/start", "/api/auth/native/exchange"};
  return paths;
}

const std::vector<std::string>& AccountRoutes::SignInPaths() {
  static const std::vector<std::string> paths = {std::string(kStartPath), std::string(kCallbackPath)};
  return paths;
}

void AccountRoutes::ServeSignIn(const net::HttpRequest& request, net::HttpServer::Reply reply) {
  // Both sign-in paths are GET, because the browser reaches them by following a link and a
  // redirect.
  if (request.method != "GET") return reply(ErrorResponse(405, accounts::kErrBadRequest));
  if (!oidc_) return reply(ErrorResponse(404, "未启用浏览器登录"));
  // A start without a sign-in the program began is refused here, so such
  // requests never take the provider's threads.
  if (request.path == kStartPath && !accounts_.HasNative(QueryValue(request.query, "login").value_or(""))) {
    return reply(ErrorResponse(400, accounts::kErrBadLogin));
  }
  // The job copies the request and the reply, since it runs on a pool thread after this call has
  // returned.
  auto job = [this, request, reply](const Context& ctx) {
    reply(request.path == kStartPath ? GoogleStart(ctx, request) : GoogleCallback(ctx, request));
  };
  // Up to kSignInThreads (4) run at once and kSignInQueue (16) wait. Beyond that, the browser gets
  // 503 at once.
  if (!sign_in_.TryRun(std::move(job))) {
    log::Printf("qvrelay: accounts: browser sign-in from {} refused: too many in progress",
                settings_.client_address(request));
    reply(ErrorResponse(503, kErrSignInBusy));
  }
}

std::string AccountRoutes::Origin(const net::HttpRequest& request) const {
  if (!settings_.public_url.empty()) return settings_.public_url;
  // Without a configured public URL, the origin comes from the request's Host header, with the
  // scheme chosen by whether TLS is on.
  return std::string(settings_.tls ? "https://" : "http://") + request.Header("Host");
}

std::string AccountRoutes::Cookie(const std::string& token, bool remove) const {
  // Removal writes an empty value with Max-Age=0. Otherwise the cookie lasts as long as a session,
  // 2592000 s, and is Secure only under TLS.
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", kCookieName, remove ? "" : token,
                              remove ? 0 : accounts::Accounts::kSessionLifetime);
  if (settings_.tls) c += "; Secure";
  return c;
}

net::HttpResponse AccountRoutes::SignedIn(const std::string& token, const Json& body) const {
  net::HttpResponse r = JsonResponse(200, body);
  r.headers.emplace_back("Set-Cookie", Cookie(token, false));
  return r;
}

net::HttpResponse AccountRoutes::Serve(const net::HttpRequest& request) {
  const std::string& path = request.path;
  const bool post = request.method == "POST";
  // POST is accepted on every path, GET only on the three reading paths. /api/devices takes both:
  // POST adds a device and then lists, GET only lists.
  const bool wants_post = path != "/api/auth/config" && path != "/api/me" && path != "/api/devices";
  if (!(post || (request.method == "GET" && !wants_post))) return ErrorResponse(405, accounts::kErrBadRequest);
  // A page of another site can make a browser POST here with the cookie,
  // but not with a custom header.
  if (post && request.Header("X-QV-CSRF") != "1") return ErrorResponse(403, accounts::kErrCsrf);
  // GET requests have no fields. A POST body must be a JSON object, or the request is refused
  // before any route runs.
  std::map<std::string, std::string> f;
  if (post) {
    auto fields = Fields(request);
    if (!fields) return ErrorResponse(400, accounts::kErrBadRequest);
    f = std::move(*fields);
  }
  const std::string token = TokenOf(request);
  const std::string address = settings_.client_address(request);

  if (path == "/api/auth/config")
    return JsonResponse(200, {{"google", oidc_ != nullptr}, {"devCode", accounts_.dev_code()}});
  if (path == "/api/auth/sms/send") {
    // A missing "phone" reads as empty, which ValidPhone refuses with 400.
    auto r = accounts_.SendCode(f["phone"], address);
    return r ? JsonResponse(200, Json::object()) : ErrorResponse(r.error());
  }
  if (path == "/api/auth/sms/login") {
    auto r = accounts_.Login(f["phone"], f["code"]);
    if (!r) return ErrorResponse(r.error());
    log::Printf("qvrelay: accounts: SMS sign-in from {}", address);
    // The new token goes only into Set-Cookie; the body is an empty object.
    return SignedIn(*r, Json::object());
  }
  if (path == "/api/me") {
    auto r = accounts_.Me(token);
    return r ? JsonResponse(200, UserJson(*r)) : ErrorResponse(r.error());
  }
  if (path == "/api/devices") {
    if (post) {
      if (auto added = accounts_.AddDevice(token, f["deviceId"], f["password"], address); !added)
        return ErrorResponse(added.error());
    }
    auto r = accounts_.Devices(token);
    if (!r) return ErrorResponse(r.error());
    Json list = Json::array();
    for (const auto& d : *r) list.push_back({{"deviceId", d.id}, {"name", d.name}, {"online", d.online}});
    return JsonResponse(200, {{"devices", list}});
  }
  if (path == "/api/devices/claim") {
    auto r = accounts_.OwnerClaim(token, f["deviceId"]);
    return r ? JsonResponse(200, {{"claim", *r}}) : ErrorResponse(r.error());
  }
  if (path == "/api/auth/logout") {
    accounts_.Logout(token);
    net::HttpResponse r = JsonResponse(200, Json::object());
    r.headers.emplace_back("Set-Cookie", Cookie("", true));
    return r;
  }
  if (path == "/api/auth/native/start") {
    if (!oidc_) return ErrorResponse(404, "未启用浏览器登录");
    accounts::NativeLogin login{f["challenge"], f["redirectUri"], f["state"]};
    // The challenge must be 43 base64url characters, the redirect a loopback /callback address,
    // and the state 1 to 512 bytes. The state is later handed back unchanged to that address.
    if (!Base64UrlText(login.challenge, 43) || !LoopbackCallback(login.redirect_uri) || login.state.empty() ||
        login.state.size() > 512)
      return ErrorResponse(400, accounts::kErrBadRequest);
    auto key = accounts_.BeginNative(std::move(login));
    if (!key) return ErrorResponse(key.error());
    // The browser opens this URL, whose key is the one BeginNative stored the attempt under.
    return JsonResponse(200,
                        {{"url", Origin(request) + std::string(kStartPath) + "?" + EncodeQuery({{"login", *key}})}});
  }
  if (path == "/api/auth/native/exchange") {
    // An unknown, expired or used code and a wrong verifier all get the same 400 text.
    auto r = accounts_.Exchange(f["code"], f["verifier"]);
    if (!r) return ErrorResponse(r.error());
    return SignedIn(*r, Json::object());
  }
  // Reached by any other path, after the method, CSRF and body checks.
  return ErrorResponse(404, accounts::kErrBadRequest);
}

// The browser arrives with the key of a native attempt and goes on to the
// provider; the key travels as the provider's state, and a nonce derived
// from it binds the ID token to this attempt.
net::HttpResponse AccountRoutes::GoogleStart(const Context& ctx, const net::HttpRequest& request) {
  std::string key = QueryValue(request.query, "login").value_or("");
  // Checked again because the attempt may have expired, or been taken, while the job waited in the
  // queue.
  if (!accounts_.HasNative(key)) return ErrorResponse(400, accounts::kErrBadLogin);
  auto url =
      oidc_->AuthorizeUrl(ctx, Origin(request) + std::string(kCallbackPath), key, accounts::S256(key));
  if (!url) {
    log::Printf("qvrelay: accounts: browser sign-in: {}", url.error());
    return ErrorResponse(502, accounts::kErrUnavailable);
  }
  return Redirect(*url);
}

net::HttpResponse AccountRoutes::GoogleCallback(const Context& ctx, const net::HttpRequest& request) {
  std::string key = QueryValue(request.query, "state").value_or("");
  std::string code = QueryValue(request.query, "code").value_or("");
  // Taken before the provider is asked, so a key serves one callback even when the redemption then
  // fails.
  auto login = accounts_.TakeNative(key);
  if (!login || code.empty()) return ErrorResponse(400, accounts::kErrBadLogin);
  // The same callback address that GoogleStart sent is given again. S256(key) is passed as the
  // nonce the identity must carry.
  auto identity = oidc_->Redeem(ctx, code, Origin(request) + std::string(kCallbackPath),
                                accounts::S256(key), accounts_.Now());
  if (!identity) {
    log::Printf("qvrelay: accounts: browser sign-in: {}", identity.error());
    return ErrorResponse(502, accounts::kErrUnavailable);
  }
  auto user = accounts_.UserBySubject(identity->subject, identity->name);
  if (!user) return ErrorResponse(user.error());
  // No session is made here. The program gets only a code good for kExchangeLifetime (60 s), and
  // must redeem it with the verifier of the challenge it posted.
  auto one_time = accounts_.IssueExchangeCode(*login, *user);
  if (!one_time) return ErrorResponse(one_time.error());
  log::Printf("qvrelay: accounts: browser sign-in from {}", settings_.client_address(request));
  // The program's own state returns unchanged beside the code, to the loopback address it gave.
  return Redirect(login->redirect_uri + "?" + EncodeQuery({{"code", *one_time}, {"state", login->state}}));
}

}  // namespace qv::accounts
