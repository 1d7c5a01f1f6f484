/*
 * Runs the OpenID Connect authorization-code flow for OidcClient. Discover fetches the issuer's
 * discovery document and caches its authorization and token endpoints under mu_. AuthorizeUrl
 * builds the browser redirect from those endpoints. Redeem posts the returned code to the token
 * endpoint, reads the ID token's claims without checking a signature, then checks issuer,
 * audience, subject, expiry and nonce. Both public calls run Discover first, so either may be the
 * one that fetches the document, and every request goes through FetchJson's timeout and body cap.
 */
#include "qvrelay/accounts/oidc.h"

#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "base/query.h"
#include "base/text.h"
#include "base/url.h"
#include "httpclient/http_client.h"

namespace qv::accounts {
namespace {

constexpr std::chrono::milliseconds kTimeout{10000};
constexpr std::size_t kBodyLimit = 256 * 1024;

// Only status 200 counts as success, not any other 2xx; transport errors, other statuses and
// bodies that are not a JSON object all become errors prefixed with `what`.
Result<Json> FetchJson(const Context& ctx, const httpclient::Request& request, std::string_view what) {
  auto response = httpclient::Perform(ctx, request, {.timeout = kTimeout, .body_limit = kBodyLimit});
  if (!response) return Fail(Error::Wrap(what, response.error()));
  if (response->status != 200) return Fail(Error::Format("{}: status {}", what, response->status));
  auto json = ParseJson(response->body);
  if (!json || !json->is_object()) return Fail(Error::Format("{}: not a JSON object", what));
  return json;
}

// The claims of a compact JWT, unverified: the caller vouches for where it
// came from.
Result<Json> JwtClaims(const std::string& jwt) {
  // Takes the middle segment of header.payload.signature: for "a.b.c", first=1 and second=3, so
  // part is "b". With no second dot, second stays npos and the token is refused; the signature
  // segment is never read.
  size_t first = jwt.find('.');
  size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos) return Fail("id_token: not a JWT");
  std::string part = jwt.substr(first + 1, second - first - 1);
  // Maps the base64url alphabet to standard base64 and restores the dropped padding, so a
  // 10-character segment gets two '='.
  for (char& c : part) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (part.size() % 4 != 0) part.push_back('=');
  auto bytes = Base64Decode(part);
  if (!bytes) return Fail(Error::Wrap("id_token", bytes.error()));
  auto claims = ParseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return Fail("id_token: claims are not a JSON object");
  return claims;
}

}  // namespace

bool SafeEndpoint(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed || !parsed->has_authority || parsed->has_userinfo) return false;
  if (EqualFold(parsed->scheme, "https")) return true;
  return EqualFold(parsed->scheme, "http") && (parsed->host == "127.0.0.1" || parsed->host == "::1");
}

Result<OidcClient::Endpoints> OidcClient::Discover(const Context& ctx) {
  {
    // The lock is not held during the fetch, so concurrent first callers may each fetch and the
    // last one to store wins; a failure is not cached, so the next call tries again.
    std::lock_guard lock(mu_);
    if (endpoints_) return *endpoints_;
  }
  std::string issuer = config_.issuer;
  if (issuer.ends_with('/')) issuer.pop_back();
  auto doc = FetchJson(ctx, {.url = issuer + "/.well-known/openid-configuration"}, "openid discovery");
  if (!doc) return Fail(doc.error());
  Endpoints e;
  std::string claimed;
  // Every ReadField runs while the list is built; the loop then returns the first failure.
  for (auto r : {ReadField(*doc, "issuer", claimed), ReadField(*doc, "authorization_endpoint", e.authorization),
                 ReadField(*doc, "token_endpoint", e.token)}) {
    if (!r) return Fail(Error::Wrap("openid discovery", r.error()));
  }
  // Compared with the untrimmed configured issuer, so a trailing slash must match the document's
  // issuer exactly.
  if (claimed != config_.issuer) return Fail("openid discovery: issuer differs from the configured one");
  if (!SafeEndpoint(e.authorization) || !SafeEndpoint(e.token))
    return Fail("openid discovery: endpoints must use https");
  std::lock_guard lock(mu_);
  endpoints_ = e;
  return e;
}

Result<std::string> OidcClient::AuthorizeUrl(const Context& ctx, const std::string& redirect_uri,
                                             const std::string& state, const std::string& nonce) {
  auto e = Discover(ctx);
  if (!e) return Fail(e.error());
  // Uses '&' when the endpoint already has a query string.
  const char* joiner = e->authorization.find('?') == std::string::npos ? "?" : "&";
  return e->authorization + joiner +
         EncodeQuery({{"response_type", "code"},
                      {"client_id", config_.client_id},
                      {"redirect_uri", redirect_uri},
                      {"scope", "openid profile"},
                      {"state", state},
                      {"nonce", nonce}});
}

Result<OidcIdentity> OidcClient::Redeem(const Context& ctx, const std::string& code, const std::string& redirect_uri,
                                        const std::string& nonce, int64_t now) {
  auto e = Discover(ctx);
  if (!e) return Fail(e.error());
  // Each credential is escaped before joining, so a ':' inside the client ID cannot move the
  // split.
  const std::string basic = QueryEscape(config_.client_id) + ":" + QueryEscape(config_.client_secret);
  httpclient::Request request{
      .url = e->token,
      .post = true,
      .body = EncodeQuery({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri}}),
      .headers = {
          "Content-Type: application/x-www-form-urlencoded", "Accept: application/json",
          "Authorization: Basic " + Base64Encode({reinterpret_cast<const uint8_t*>(basic.data()), basic.size()})}};
  auto answer = FetchJson(ctx, request, "openid token");
  if (!answer) return Fail(answer.error());
  std::string id_token;
  if (auto r = ReadField(*answer, "id_token", id_token); !r || id_token.empty())
    return Fail("openid token: no id_token");
  auto claims = JwtClaims(id_token);
  if (!claims) return Fail(claims.error());
  std::string iss, sub, got_nonce, name;
  int64_t exp = 0;
  // All five claims are required, so a token without "name" fails too.
  for (auto r : {ReadField(*claims, "iss", iss), ReadField(*claims, "sub", sub), ReadField(*claims, "nonce", got_nonce),
                 ReadField(*claims, "name", name), ReadField(*claims, "exp", exp)}) {
    if (!r) return Fail(Error::Wrap("id_token", r.error()));
  }
  bool audience = false;
  // "aud" may be a string or an array; one matching array element is enough.
  if (auto aud = claims->find("aud"); aud != claims->end()) {
    if (aud->is_string()) audience = aud->get<std::string>() == config_.client_id;
    if (aud->is_array()) {
      for (const Json& a : *aud) audience = audience || (a.is_string() && a.get<std::string>() == config_.client_id);
    }
  }
  // A token whose exp equals now is already refused.
  if (iss != config_.issuer || !audience || sub.empty() || exp <= now || !ConstantTimeEqual(got_nonce, nonce))
    return Fail("id_token: issuer, audience, subject, expiry or nonce do not fit");
  return OidcIdentity{config_.issuer + "|" + sub, name};
}

}  // namespace qv::accounts
