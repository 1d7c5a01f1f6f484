#include "account/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "account/cookie.h"
#include "base/text.h"

namespace qv::account {
namespace {

// curl_global_init is not safe to run beside other threads using curl, so it
// runs once, before the first handle.
void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer collects from curl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  bool cut = false;
  // Set-Cookie values of the last response seen; a redirect or an interim
  // 1xx response starts a new one.
  std::vector<std::string> set_cookies;
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = Client::kBodyLimit - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    // The rest is not wanted: abort rather than wait for it.
    t->cut = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->set_cookies.clear();
    t->headers_done = false;
  } else if (line.empty()) {
    t->headers_done = true;
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Set-Cookie")) {
    t->set_cookies.emplace_back(line.substr(colon + 1));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The whole-request limit: 12 s, or less when the context ends sooner.
long TimeoutMs(const Context& ctx) {
  long ms = Client::kTimeoutMs;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    ms = std::clamp<long>(left, 1, ms);
  }
  return ms;
}

std::string EncodeBody(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The body of a successful answer as a JSON object; null reads as an empty
// one.
Result<Json> DecodeObject(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(Error::Wrap("decode response", parsed.error()));
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return Fail("decode response: not a JSON object");
  return parsed;
}

Result<User> DecodeUser(const Json& obj) {
  User u;
  for (auto r : {ReadField(obj, "id", u.id), ReadField(obj, "phone", u.phone), ReadField(obj, "name", u.name)}) {
    if (!r) return Fail(Error::Wrap("decode response", r.error()));
  }
  return u;
}

Result<Device> DecodeDevice(const Json& obj) {
  if (!obj.is_object()) return Fail("decode response: device is not a JSON object");
  Device d;
  for (auto r :
       {ReadField(obj, "deviceId", d.id), ReadField(obj, "name", d.name), ReadField(obj, "online", d.online)}) {
    if (!r) return Fail(Error::Wrap("decode response", r.error()));
  }
  return d;
}

}  // namespace

std::string User::Label() const {
  if (!name.empty()) return name;
  if (!phone.empty()) return phone;
  return "已登录";
}

Client::Client(std::string_view server_url, std::string saved_token, SaveFunc save)
    : base_(server_url.ends_with('/') ? server_url.substr(0, server_url.size() - 1) : server_url),
      save_(std::move(save)),
      token_(std::move(saved_token)) {}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

Result<void> Client::TakeToken(const std::string& token) {
  if (save_) {
    if (auto saved = save_(token); !saved) return Fail(kSaveFailed);
  }
  std::lock_guard lock(mu_);
  token_ = token;
  return {};
}

Result<std::string> Client::Call(const Context& ctx, std::string_view path, const Json* body) {
  if (ctx.Done()) return Fail(kUnreachable);
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl init failed");
  CURL* c = curl.get();

  std::string url = base_ + std::string(path);
  std::string payload;
  std::vector<std::string> lines = {"Content-Type: application/json"};
  if (body != nullptr) {
    payload = EncodeBody(*body);
    lines.push_back("X-QV-CSRF: 1");
    // No "Expect: 100-continue" round trip for larger bodies.
    lines.push_back("Expect:");
  }
  if (std::string token = Token(); !token.empty()) lines.push_back(TokenCookieHeader(token));
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("curl header list failed");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);

  Transfer t;
  t.ctx = &ctx;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TimeoutMs(ctx));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // Once the answer's head is in, a failure belongs to reading its body.
    if (t.headers_done) return Fail(Error::Format("read response body: {}", curl_easy_strerror(rc)));
    return Fail(kUnreachable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (status >= 400) {
    std::string text;
    if (auto parsed = ParseJson(t.body); parsed && parsed->is_object()) (void)ReadField(*parsed, "error", text);
    if (text.empty()) text = kRequestFailedText;
    return Fail(Error::New(std::move(text)));
  }
  for (const auto& header : t.set_cookies) {
    if (auto token = TokenFromSetCookie(header)) {
      if (auto taken = TakeToken(*token); !taken) return Fail(taken.error());
    }
  }
  return std::move(t.body);
}

Result<void> Client::SendCode(const Context& ctx, const std::string& phone) {
  Json body = {{"phone", phone}};
  auto r = Call(ctx, "/api/auth/sms/send", &body);
  if (!r) return Fail(r.error());
  return {};
}

Result<User> Client::Login(const Context& ctx, const std::string& phone, const std::string& code) {
  Json body = {{"phone", phone}, {"code", code}};
  if (auto r = Call(ctx, "/api/auth/sms/login", &body); !r) return Fail(r.error());
  return Me(ctx);
}

Result<User> Client::Me(const Context& ctx) {
  auto r = Call(ctx, "/api/me", nullptr);
  if (!r) return Fail(r.error());
  auto obj = DecodeObject(*r);
  if (!obj) return Fail(obj.error());
  return DecodeUser(*obj);
}

Result<AuthConfig> Client::Config(const Context& ctx) {
  auto r = Call(ctx, "/api/auth/config", nullptr);
  if (!r) return Fail(r.error());
  auto obj = DecodeObject(*r);
  if (!obj) return Fail(obj.error());
  AuthConfig config;
  for (auto f : {ReadField(*obj, "google", config.google), ReadField(*obj, "devCode", config.dev_code)}) {
    if (!f) return Fail(Error::Wrap("decode response", f.error()));
  }
  return config;
}

Result<std::vector<Device>> Client::Devices(const Context& ctx) {
  auto r = Call(ctx, "/api/devices", nullptr);
  if (!r) return Fail(r.error());
  auto obj = DecodeObject(*r);
  if (!obj) return Fail(obj.error());
  std::vector<Device> devices;
  auto it = obj->find("devices");
  if (it == obj->end() || it->is_null()) return devices;
  if (!it->is_array()) return Fail("decode response: devices is not a list");
  for (const Json& item : *it) {
    auto d = DecodeDevice(item);
    if (!d) return Fail(d.error());
    devices.push_back(std::move(*d));
  }
  return devices;
}

Result<void> Client::Logout(const Context& ctx) {
  Json body = Json::object();
  auto r = Call(ctx, "/api/auth/logout", &body);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace qv::account
