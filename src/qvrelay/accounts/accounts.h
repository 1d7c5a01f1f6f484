#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "qvrelay/hub/hub.h"
#include "qvrelay/store/store.h"

namespace qv::accounts {

// The user's texts of the account service.
inline constexpr std::string_view kErrBadRequest = "请求格式无效";
inline constexpr std::string_view kErrCsrf = "请求被拒绝";
inline constexpr std::string_view kErrBadPhone = "手机号格式无效";
inline constexpr std::string_view kErrSendLimited = "验证码发送过于频繁，请稍后再试";
inline constexpr std::string_view kErrSmsFailed = "短信发送失败，请稍后再试";
inline constexpr std::string_view kErrWrongCode = "验证码错误";
inline constexpr std::string_view kErrNoCode = "验证码已失效，请重新获取";
inline constexpr std::string_view kErrCodeLocked = "验证码错误次数过多，请重新获取";
inline constexpr std::string_view kErrSignedOut = "请先登录";
inline constexpr std::string_view kErrBadDevice = "设备 ID 或访问密码无效";
inline constexpr std::string_view kErrUnavailable = "服务暂时不可用，请稍后重试";
inline constexpr std::string_view kErrBadLogin = "登录请求无效或已过期";

// A refusal: the HTTP status and the user's text.
struct ApiError {
  int status = 400;
  std::string text;
};
template <typename T>
using ApiResult = std::expected<T, ApiError>;

// Delivers a sign-in code to a phone.
class SmsSender {
 public:
  virtual ~SmsSender() = default;
  virtual Result<void> Send(const std::string& phone, const std::string& code) = 0;
};

struct AccountOptions {
  // Keys the codes' digests, so a stolen database does not give the codes
  // away by trying all million of them.
  std::string secret;
  // When set, every code is this one and nothing is sent.
  std::string dev_code;
};

struct OwnedDevice {
  std::string id;
  std::string name;
  bool online = false;
};

// A browser sign-in the program started: what its redirect must carry back.
struct NativeLogin {
  std::string challenge;
  std::string redirect_uri;
  std::string state;
};

// Accounts of the relay service: SMS sign-in, sessions, the devices each
// account added, and the one-time codes of the browser sign-in.
// Thread-safe. Time is Unix seconds from the clock given, so codes and
// sessions keep their ends across restarts.
class Accounts {
 public:

  static constexpr int64_t kCodeLifetime = 300;
  static constexpr int kCodeTries = 5;
  static constexpr int64_t kSessionLifetime = 30 * 24 * 3600;
  static constexpr int64_t kNativeLifetime = 300;
  static constexpr int64_t kExchangeLifetime = 60;
  // Code sends: one per phone a minute and five an hour; twenty an hour
  // from one address.
  static constexpr int64_t kPhoneGap = 60;
  static constexpr int kPhoneHourly = 5;
  static constexpr int kAddressHourly = 20;

  // `sender` is not used when `options.dev_code` is set.
  Accounts(store::Store& store, hub::Hub& hub, AccountOptions options, std::shared_ptr<SmsSender> sender,
           Clock& clock = Clock::Steady());

  bool dev_code() const { return !options_.dev_code.empty(); }

  ApiResult<void> SendCode(const std::string& phone, const std::string& address);
  // A new session's token.
  ApiResult<std::string> Login(const std::string& phone, const std::string& code);
  ApiResult<store::User> Me(const std::string& token);
  ApiResult<std::vector<OwnedDevice>> Devices(const std::string& token);
  ApiResult<void> AddDevice(const std::string& token, const std::string& device_id, const std::string& password,
                            const std::string& address);
  // A one-time claim that adds `device_id` to this account when its host
  // presents it: the way to add a host that checks its password end to end,
  // whose password the service never sees (see Hub::IssueOwnerClaim).
  ApiResult<std::string> OwnerClaim(const std::string& token, const std::string& device_id);
  // Ends the session, if there is one.
  void Logout(const std::string& token);
  // A new session for a user found by other means (the browser sign-in).
  ApiResult<std::string> StartSession(int64_t user_id);

  // The browser sign-in. Native: the program's challenge, loopback redirect
  // address and state, kept 5 minutes under the returned key.
  ApiResult<std::string> BeginNative(NativeLogin login);
  bool HasNative(const std::string& key);
  // Takes the attempt back (once) when it is still current.
  std::optional<NativeLogin> TakeNative(const std::string& key);
  // A one-time code, good for 60 s, that the program exchanges with the
  // verifier of `login`'s challenge for a session of `user_id`.
  ApiResult<std::string> IssueExchangeCode(const NativeLogin& login, int64_t user_id);
  ApiResult<std::string> Exchange(const std::string& code, const std::string& verifier);
  // The account of an OpenID subject, made when missing.
  ApiResult<int64_t> UserBySubject(const std::string& subject, const std::string& name);

  int64_t Now() const { return clock_.UnixSeconds(); }

 private:
  struct Pending {
    NativeLogin login;
    int64_t user_id = 0;
    int64_t expires = 0;
  };
  std::string CodeMac(const std::string& phone, const std::string& code) const;
  // Counts a send against the limits; false when over one of them.
  bool AllowSend(const std::string& phone, const std::string& address, int64_t now);
  ApiResult<int64_t> UserOf(const std::string& token);
  // Forgets ended browser sign-ins. Called under mu_.
  void Prune(int64_t now);

  store::Store& store_;
  hub::Hub& hub_;
  const AccountOptions options_;
  std::shared_ptr<SmsSender> sender_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> phone_sends_;    // send times within the last hour
  std::map<std::string, std::deque<int64_t>> address_sends_;  // the same by source address
  std::map<std::string, Pending> natives_;                    // by key
  std::map<std::string, Pending> exchanges_;                  // by the code's digest
};

// A phone number as accepted: an optional "+" and 6 to 20 digits.
bool ValidPhone(std::string_view phone);

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> RandomToken();

// HMAC-SHA-256 in lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// The unpadded base64url SHA-256 digest of `text`, as PKCE's S256 makes it.
std::string S256(std::string_view text);

}  // namespace qv::accounts
