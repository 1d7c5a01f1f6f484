#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qv::accounts {

struct OidcConfig {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
};

struct OidcIdentity {
  std::string subject;  // the issuer's subject, prefixed with the issuer
  std::string name;
};

// The authorization-code flow at one OpenID provider. The ID token comes
// straight from the provider's token endpoint (over TLS; plain http only on
// loopback), which vouches for it; its issuer, audience, expiry and nonce are
// still checked. Thread-safe.
class OidcClient {
 public:
  explicit OidcClient(OidcConfig config) : config_(std::move(config)) {}

  // Where to send the browser.
  Result<std::string> AuthorizeUrl(const Context& ctx, const std::string& redirect_uri, const std::string& state,
                                   const std::string& nonce);
  // Redeems the code the provider's redirect carried.
  Result<OidcIdentity> Redeem(const Context& ctx, const std::string& code, const std::string& redirect_uri,
                              const std::string& nonce, int64_t now);

 private:
  struct Endpoints {
    std::string authorization;
    std::string token;
  };
  // The provider's discovery document, read once.
  Result<Endpoints> Discover(const Context& ctx);

  const OidcConfig config_;
  std::mutex mu_;
  std::optional<Endpoints> endpoints_;  // guarded by mu_
};

// An address a secret may be sent to: https, or http to a loopback host.
bool SafeEndpoint(const std::string& url);

}  // namespace qv::accounts
