#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::account {

// The texts the user sees, exactly as the service client reports them.
inline const Error kUnreachable = Error::Sentinel("服务暂时无法连接");
inline const Error kSaveFailed = Error::Sentinel("保存登录态失败");
inline constexpr std::string_view kRequestFailedText = "服务请求失败";
inline const Error kBadLoginAddress = Error::Sentinel("登录地址无效");
inline const Error kGoogleCancelled = Error::Sentinel("Google 登录已取消或超时");

struct User {
  int64_t id = 0;  // 0: no user
  std::string phone;
  std::string name;

  // The name, else the phone, else "已登录".
  std::string Label() const;
};

struct Device {
  std::string id;  // the device ID to connect to
  std::string name;
  bool online = false;
  // Set by the interface for entries that do not come from the service.
  std::string source;
};

struct AuthConfig {
  bool google = false;    // browser sign-in is offered
  bool dev_code = false;  // the service sends a fixed test code
};

// The program's client of the account service. The session token lives in
// memory only; every new value goes to the save callback first, so the owner
// can persist it protected. All operations may run at once on several
// threads.
class Client {
 public:
  // Persists a new token value (empty when signed out); may be empty.
  using SaveFunc = std::function<Result<void>(const std::string& token)>;

  // Opens an address in the user's browser.
  using OpenFunc = std::function<Result<void>(const std::string& address)>;

  static constexpr long kTimeoutMs = 12000;
  static constexpr std::chrono::seconds kGoogleLimit{300};
  static constexpr size_t kBodyLimit = 1 << 20;

  // `server_url` loses one trailing "/".
  Client(std::string_view server_url, std::string saved_token, SaveFunc save);

  Result<void> SendCode(const Context& ctx, const std::string& phone);
  // Signs in with the SMS code, then reads the user.
  Result<User> Login(const Context& ctx, const std::string& phone, const std::string& code);
  Result<User> Me(const Context& ctx);
  Result<AuthConfig> Config(const Context& ctx);
  Result<std::vector<Device>> Devices(const Context& ctx);
  // Adds a device to the account by its ID and current access password.
  Result<void> AddDevice(const Context& ctx, const std::string& device_id, const std::string& password);
  // A one-time claim for adding `device_id`, a host that checks its
  // password end to end: that host, handed the claim, presents it to the service.
  Result<std::string> OwnerClaim(const Context& ctx, const std::string& device_id);
  // The service ends the session and deletes the cookie; the token empties
  // through that cookie, not here.
  Result<void> Logout(const Context& ctx);
  // Signs in through the browser: the service's sign-in page opens with
  // `open`, and its redirect comes back to a loopback server of this call,
  // with a PKCE proof that the code it carries was asked for here.
  Result<User> Google(const Context& ctx, const OpenFunc& open);

  const std::string& base() const { return base_; }

 private:
  // One request: POST with `body` as JSON when given, else GET. Returns the
  // response body (cut at kBodyLimit) of a status below 400, after taking
  // its "qv_token" cookies.
  Result<std::string> Call(const Context& ctx, std::string_view path, const Json* body);
  Result<void> TakeToken(const std::string& token);
  std::string Token() const;

  const std::string base_;
  const SaveFunc save_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace qv::account
