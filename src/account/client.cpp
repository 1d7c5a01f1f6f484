/*
 * Implements the account service client on top of Call, which every operation uses. Call sends
 * POST with the CSRF header when given a body and GET otherwise, and adds the session cookie when
 * one is held. A status of 400 or above becomes an error; on success, each token cookie from the
 * last response head goes through TakeToken. TakeToken hands it to the save callback before
 * storing it under the mutex. The operations then decode the body into a user, devices, a
 * configuration or a claim, and wrap field failures as "decode response".
 */
#include "account/client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "account/cookie.h"
#include "base/text.h"
#include "httpclient/http_client.h"

namespace qv::account {
namespace {

// Compact output. The replace handler substitutes invalid UTF-8 in strings instead of throwing, so
// encoding a request body never fails.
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
  // The initializer list reads all three fields before any is checked, and the first failure in
  // the order id, phone, name is the one reported.
  for (auto r : {ReadField(obj, "id", u.id), ReadField(obj, "phone", u.phone), ReadField(obj, "name", u.name)}) {
    if (!r) return Fail(Error::Wrap("decode response", r.error()));
  }
  return u;
}

Result<Device> DecodeDevice(const Json& obj) {
  // Unlike DecodeUser, whose input DecodeObject has already checked, this gets raw array items,
  // which may be of any JSON type.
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
  // Saving comes first, so a failed save leaves the held token unchanged and the caller sees
  // kSaveFailed.
  if (save_) {
    if (auto saved = save_(token); !saved) return Fail(kSaveFailed);
  }
  std::lock_guard lock(mu_);
  token_ = token;
  return {};
}

Result<std::string> Client::Call(const Context& ctx, std::string_view path, const Json* body) {
  httpclient::Request request{.url = base_ + std::string(path), .headers = {"Content-Type: application/json"}};
  if (body != nullptr) {
    request.post = true;
    request.body = EncodeBody(*body);
    request.headers.emplace_back("X-QV-CSRF: 1");
  }
  if (std::string token = Token(); !token.empty()) request.headers.push_back(TokenCookieHeader(token));

  // Set-Cookie values of the last response head seen; a redirect or an
  // interim 1xx response starts a new one.
  std::vector<std::string> set_cookies;
  httpclient::Hooks hooks{.header = [&](std::string_view line) {
    if (line.starts_with("HTTP/")) set_cookies.clear();
    // The name is matched case-insensitively. The value keeps the space after the colon, which
    // TokenFromSetCookie trims.
    if (size_t colon = line.find(':');
        colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Set-Cookie"))
      set_cookies.emplace_back(line.substr(colon + 1));
  }};
  auto response = httpclient::Perform(ctx, request,
                                      {.timeout = std::chrono::milliseconds(kTimeoutMs), .body_limit = kBodyLimit},
                                      hooks);
  // Only a missing response becomes the fixed unreachable text; other transport errors pass
  // through as they are.
  if (!response && response.error().Is(httpclient::kNoResponse)) return Fail(kUnreachable);
  if (!response) return Fail(response.error());

  // A body {"error":"..."} supplies the message. A body that is not an object, or gives no
  // nonempty error text, yields kRequestFailedText.
  if (response->status >= 400) {
    std::string text;
    if (auto parsed = ParseJson(response->body); parsed && parsed->is_object())
      (void)ReadField(*parsed, "error", text);
    if (text.empty()) text = kRequestFailedText;
    return Fail(Error::New(std::move(text)));
  }
  // Cookies are taken only after a success status, in order, so the last token cookie wins. A
  // deleting cookie (Max-Age 0 or less) gives an empty token, saved as signed out. A failed save
  // fails the call even though the service succeeded.
  for (const auto& header : set_cookies) {
    if (auto token = TokenFromSetCookie(header)) {
      if (auto taken = TakeToken(*token); !taken) return Fail(taken.error());
    }
  }
  return std::move(response->body);
}

Result<void> Client::SendCode(const Context& ctx, const std::string& phone) {
  Json body = {{"phone", phone}};
  auto r = Call(ctx, "/api/auth/sms/send", &body);
  if (!r) return Fail(r.error());
  return {};
}

Result<User> Client::Login(const Context& ctx, const std::string& phone, const std::string& code) {
  Json body = {{"phone", phone}, {"code", code}};
  // The login body is discarded; the user comes from Me, sent with the cookie just taken.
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
  // A missing or null "devices" gives an empty list, while one bad item fails the whole list.
  if (it == obj->end() || it->is_null()) return devices;
  if (!it->is_array()) return Fail("decode response: devices is not a list");
  for (const Json& item : *it) {
    auto d = DecodeDevice(item);
    if (!d) return Fail(d.error());
    devices.push_back(std::move(*d));
  }
  return devices;
}

Result<void> Client::AddDevice(const Context& ctx, const std::string& device_id, const std::string& password) {
  Json body = {{"deviceId", device_id}, {"password", password}};
  auto r = Call(ctx, "/api/devices", &body);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Client::OwnerClaim(const Context& ctx, const std::string& device_id) {
  Json body = {{"deviceId", device_id}};
  auto r = Call(ctx, "/api/devices/claim", &body);
  if (!r) return Fail(r.error());
  auto obj = DecodeObject(*r);
  if (!obj) return Fail(obj.error());
  auto claim = obj->find("claim");
  // An empty claim string counts as no claim.
  if (claim == obj->end() || !claim->is_string() || claim->get<std::string>().empty()) {
    return Fail("decode response: no claim");
  }
  return claim->get<std::string>();
}

Result<void> Client::Logout(const Context& ctx) {
  // An empty object rather than null makes Call send a POST with the CSRF header.
  Json body = Json::object();
  auto r = Call(ctx, "/api/auth/logout", &body);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace qv::account
