#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/work_pool.h"
#include "qvrelay/accounts/accounts.h"
#include "net/http_server.h"
#include "qvrelay/accounts/oidc.h"

namespace qv::accounts {

// The account side of the service's configuration file (JSON):
//   {"secret": "…", "devCode": "123456", "smsWebhook": "https://…",
//    "oidc": {"issuer": "…", "clientId": "…", "clientSecret": "…"}}
// "secret" (16 characters or more) is required; either "devCode" or
// "smsWebhook" says how codes reach users; "oidc" offers the browser sign-in.
struct AccountsConfig {
  std::string secret;
  std::string dev_code;
  std::string sms_webhook;
  std::optional<OidcConfig> oidc;
};
Result<AccountsConfig> LoadAccountsConfig(const std::string& path);

// Delivers codes by POSTing {"phone": …, "code": …} as JSON to `url`, in
// the background; an answer other than 2xx is logged.
std::shared_ptr<accounts::SmsSender> WebhookSender(std::string url);

// The HTTP face of the accounts: JSON bodies, the "qv_token" session cookie
// (HttpOnly, SameSite=Lax, Secure over TLS) and, on every POST, the
// "X-QV-CSRF: 1" header that a cross-site form cannot send.
class AccountRoutes {
 public:
  struct Settings {
    bool tls = false;
    // The address users reach the service by; empty: from the request.
    std::string public_url;
    std::function<std::string(const net::HttpRequest&)> client_address;
  };
  AccountRoutes(accounts::Accounts& accounts, std::unique_ptr<OidcClient> oidc, Settings settings);
  ~AccountRoutes();

  // The routes answered at once, by Serve.
  static const std::vector<std::string>& Paths();
  net::HttpResponse Serve(const net::HttpRequest& request);
  // The browser sign-in's steps call the OpenID provider (up to 10 s
  // each), so they run on a few threads of their own and answer later;
  // beyond what those and a short queue hold, a request is refused at once.
  static const std::vector<std::string>& SignInPaths();
  void ServeSignIn(const net::HttpRequest& request, net::HttpServer::Reply reply);

 private:
  std::string Origin(const net::HttpRequest& request) const;
  std::string Cookie(const std::string& token, bool remove) const;
  net::HttpResponse SignedIn(const std::string& token, const Json& body) const;
  net::HttpResponse GoogleStart(const Context& ctx, const net::HttpRequest& request);
  net::HttpResponse GoogleCallback(const Context& ctx, const net::HttpRequest& request);

  accounts::Accounts& accounts_;
  std::unique_ptr<OidcClient> oidc_;
  Settings settings_;
  // Last: its jobs use everything above, and destroying it waits for them.
  WorkPool sign_in_;
};

// The unanswered face of the routes when accounts are not configured.
net::HttpResponse AccountsDisabled();

}  // namespace qv::accounts
