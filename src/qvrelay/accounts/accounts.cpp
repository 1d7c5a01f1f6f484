/*
 * Implements the relay's account service: sign-in by SMS code, session tokens, the devices an
 * account owns, and the short-lived state of the browser sign-in. The store keeps codes and
 * sessions only as digests: a code as an HMAC keyed with the configured secret, a session as the
 * SHA-256 of its token. Send rates and pending browser sign-ins live in memory, in maps guarded by
 * mu_. The native flow calls BeginNative, HasNative, TakeNative, IssueExchangeCode and Exchange in
 * that order, and each entry leaves its map when taken or expired.
 */
#include "qvrelay/accounts/accounts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "base/encoding.h"
#include "base/log.h"
#include "net/address_limit.h"

namespace qv::accounts {
namespace {

constexpr int64_t kHour = 3600;

// Logs the cause and hides it: the caller gets only status 500 and the generic text.
ApiError Unavailable(std::string_view what, const Error& why) {
  log::Printf("qvrelay: accounts: {}: {}", what, why);
  return ApiError{500, std::string(kErrUnavailable)};
}

// Session tokens and exchange codes are stored and looked up by this hex SHA-256, so neither is
// kept as given.
std::string Digest(std::string_view secret) {
  return HexEncode(Sha256({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}));
}

// Drops times older than an hour; true when fewer than `limit` remain.
bool Room(std::deque<int64_t>& times, int64_t now, int limit) {
  while (!times.empty() && times.front() <= now - kHour) times.pop_front();
  // Example: with now = 10000, a time of 6400 or earlier is dropped. PruneSends passes a limit of
  // 0 and uses only this dropping.
  return static_cast<int>(times.size()) < limit;
}

// Removes each key whose send times are all over an hour old, so the maps shrink back after a
// burst of distinct phones or addresses.
void PruneSends(std::map<std::string, std::deque<int64_t>>& sends, int64_t now) {
  for (auto it = sends.begin(); it != sends.end();) {
    Room(it->second, now, 0);
    it = it->second.empty() ? sends.erase(it) : std::next(it);
  }
}

}  // namespace

bool ValidPhone(std::string_view phone) {
  // Example: "+8613800000000" loses its "+" and passes as 13 digits. "12345" is too short, and
  // "+86 138" fails on the space.
  if (phone.starts_with('+')) phone.remove_prefix(1);
  return phone.size() >= 6 && phone.size() <= 20 && phone.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> RandomToken() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return Base64UrlEncode(*bytes);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest length: 32 bytes for SHA-256, so 64 hex characters.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return HexEncode({out, len});
}

std::string S256(std::string_view text) {
  // Checks a PKCE verifier against a stored challenge, and derives the provider nonce from a
  // sign-in key.
  return Base64UrlEncode(Sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

Accounts::Accounts(store::Store& store, hub::Hub& hub, AccountOptions options, std::shared_ptr<SmsSender> sender,
                   Clock& clock)
    : store_(store),
      hub_(hub),
      options_(std::move(options)),
      sender_(std::move(sender)),
      clock_(clock) {}

std::string Accounts::CodeMac(const std::string& phone, const std::string& code) const {
  // The phone is part of the keyed input, so the same code sent to two phones gives different
  // digests.
  return HmacSha256Hex(options_.secret, phone + ":" + code);
}

bool Accounts::AllowSend(const std::string& phone, const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  // Pruning runs only when the two maps together hold over 10000 keys, so ordinary sends don't pay
  // for it.
  if (phone_sends_.size() + address_sends_.size() > 10000) {
    PruneSends(phone_sends_, now);
    PruneSends(address_sends_, now);
  }
  // operator[] creates the entries. A refused first send leaves empty deques, which a later prune
  // removes.
  auto& by_phone = phone_sends_[phone];
  auto& by_address = address_sends_[net::LimitKey(address)];
  // All three limits are checked before anything is recorded, so a refused send does not count.
  // The phone must also be at least kPhoneGap seconds past its last send. Example: a last send at
  // 1000 refuses now = 1059 and allows 1060.
  const bool room = Room(by_phone, now, kPhoneHourly) && Room(by_address, now, kAddressHourly) &&
                    (by_phone.empty() || by_phone.back() <= now - kPhoneGap);
  if (!room) return false;
  by_phone.push_back(now);
  by_address.push_back(now);
  return true;
}

ApiResult<void> Accounts::SendCode(const std::string& phone, const std::string& address) {
  if (!ValidPhone(phone)) return std::unexpected(ApiError{400, std::string(kErrBadPhone)});
  const int64_t now = Now();
  if (!AllowSend(phone, address, now)) return std::unexpected(ApiError{429, std::string(kErrSendLimited)});
  // With a dev code configured, every code is that one; otherwise it is six random digits.
  std::string code = options_.dev_code;
  if (code.empty()) {
    auto made = RandomDigits(6);
    if (!made) return std::unexpected(Unavailable("make code", made.error()));
    code = std::move(*made);
  }
  // Only the MAC is stored, ending kCodeLifetime (300 s) from now and allowing kCodeTries (5)
  // tries.
  if (auto r = store_.PutSmsCode(phone, CodeMac(phone, code), now + kCodeLifetime, kCodeTries); !r)
    return std::unexpected(Unavailable("store code", r.error()));
  // In dev-code mode nothing is sent, whether or not a sender was given.
  if (dev_code()) return {};
  // A missing sender counts as a failed delivery and gets 502, the same as a sender error.
  if (auto r = sender_ ? sender_->Send(phone, code) : Result<void>(Fail("no SMS delivery configured")); !r) {
    log::Printf("qvrelay: accounts: SMS delivery failed: {}", r.error());
    return std::unexpected(ApiError{502, std::string(kErrSmsFailed)});
  }
  return {};
}

ApiResult<std::string> Accounts::Login(const std::string& phone, const std::string& code) {
  if (!ValidPhone(phone)) return std::unexpected(ApiError{400, std::string(kErrBadPhone)});
  const int64_t now = Now();
  // The store compares MACs, so the MAC is computed with the phone the code was sent to. The
  // store's verdict is mapped to 400 texts below.
  auto checked = store_.CheckSmsCode(phone, CodeMac(phone, code), now);
  if (!checked) return std::unexpected(Unavailable("check code", checked.error()));
  switch (*checked) {
    case store::CodeCheck::kAccepted:
      break;
    case store::CodeCheck::kWrong:
      return std::unexpected(ApiError{400, std::string(kErrWrongCode)});
    case store::CodeCheck::kLocked:
      return std::unexpected(ApiError{400, std::string(kErrCodeLocked)});
    case store::CodeCheck::kMissing:
      return std::unexpected(ApiError{400, std::string(kErrNoCode)});
  }
  auto user = store_.UserByPhone(phone, now);
  if (!user) return std::unexpected(Unavailable("find user", user.error()));
  return StartSession(user->id);
}

ApiResult<std::string> Accounts::StartSession(int64_t user_id) {
  auto token = RandomToken();
  if (!token) return std::unexpected(Unavailable("make token", token.error()));
  // The client receives the token, while the store keeps only its digest, ending kSessionLifetime
  // (30 days) from now.
  if (auto r = store_.CreateSession(Digest(*token), user_id, Now() + kSessionLifetime); !r)
    return std::unexpected(Unavailable("store session", r.error()));
  return std::move(*token);
}

ApiResult<int64_t> Accounts::UserOf(const std::string& token) {
  const ApiError signed_out{401, std::string(kErrSignedOut)};
  // An empty token is signed out without a store lookup. A store error becomes a 500, while an
  // absent or ended session becomes a 401.
  if (token.empty()) return std::unexpected(signed_out);
  auto user = store_.SessionUser(Digest(token), Now());
  if (!user) return std::unexpected(Unavailable("find session", user.error()));
  if (!*user) return std::unexpected(signed_out);
  return **user;
}

ApiResult<store::User> Accounts::Me(const std::string& token) {
  auto id = UserOf(token);
  if (!id) return std::unexpected(id.error());
  auto user = store_.FindUser(*id);
  if (!user) return std::unexpected(Unavailable("find user", user.error()));
  // A session whose user no longer exists counts as signed out.
  if (!*user) return std::unexpected(ApiError{401, std::string(kErrSignedOut)});
  return **user;
}

ApiResult<std::vector<OwnedDevice>> Accounts::Devices(const std::string& token) {
  auto id = UserOf(token);
  if (!id) return std::unexpected(id.error());
  auto owned = store_.OwnedDevices(*id);
  if (!owned) return std::unexpected(Unavailable("list devices", owned.error()));
  std::vector<OwnedDevice> devices;
  // online is asked of the hub at request time, not stored.
  for (const auto& d : *owned) devices.push_back(OwnedDevice{d.id, d.name, hub_.Online(d.id)});
  return devices;
}

ApiResult<void> Accounts::AddDevice(const std::string& token, const std::string& device_id, const std::string& password,
                                    const std::string& address) {
  auto id = UserOf(token);
  if (!id) return std::unexpected(id.error());
  if (device_id.empty() || password.empty()) return std::unexpected(ApiError{400, std::string(kErrBadDevice)});
  // The hub checks the device's password. Any refusal text it returns goes to the user with 403,
  // and nothing is added.
  if (auto refusal = hub_.CheckAccess(address, device_id, password))
    return std::unexpected(ApiError{403, std::move(*refusal)});
  if (auto r = store_.AddOwnedDevice(*id, device_id, Now()); !r)
    return std::unexpected(Unavailable("add device", r.error()));
  return {};
}

ApiResult<std::string> Accounts::OwnerClaim(const std::string& token, const std::string& device_id) {
  auto id = UserOf(token);
  if (!id) return std::unexpected(id.error());
  if (device_id.empty()) return std::unexpected(ApiError{400, std::string(kErrBadDevice)});
  auto claim = hub_.IssueOwnerClaim(*id, device_id);
  if (!claim) return std::unexpected(Unavailable("owner claim", claim.error()));
  return std::move(*claim);
}

void Accounts::Logout(const std::string& token) {
  if (token.empty()) return;
  // Logout has no result: a store failure is only logged, and a missing session is not an error.
  if (auto r = store_.DeleteSession(Digest(token)); !r) log::Printf("qvrelay: accounts: end session: {}", r.error());
}

void Accounts::Prune(int64_t now) {
  for (auto* pending : {&natives_, &exchanges_}) {
    // An entry ends when expires <= now.
    std::erase_if(*pending, [now](const auto& entry) { return entry.second.expires <= now; });
  }
}

ApiResult<std::string> Accounts::BeginNative(NativeLogin login) {
  // The key is made before mu_ is taken, so random generation does not hold the lock.
  auto key = RandomToken();
  if (!key) return std::unexpected(Unavailable("make key", key.error()));
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  Prune(now);
  // Each entry lives 5 minutes; this bounds what a flood can pin in memory.
  if (natives_.size() >= 10000) return std::unexpected(ApiError{429, std::string(kErrUnavailable)});
  // Stored with user_id 0. The user is known only later, when IssueExchangeCode stores a second
  // entry.
  natives_[*key] = Pending{std::move(login), 0, now + kNativeLifetime};
  return std::move(*key);
}

bool Accounts::HasNative(const std::string& key) {
  std::lock_guard lock(mu_);
  // Pruning first makes an expired attempt read as absent.
  Prune(Now());
  return natives_.contains(key);
}

ApiResult<int64_t> Accounts::UserBySubject(const std::string& subject, const std::string& name) {
  auto user = store_.UserBySubject(subject, name, Now());
  if (!user) return std::unexpected(Unavailable("find user", user.error()));
  return user->id;
}

std::optional<NativeLogin> Accounts::TakeNative(const std::string& key) {
  std::lock_guard lock(mu_);
  Prune(Now());
  // extract removes the entry, so each key can be taken once; a second callback with it gets
  // nothing.
  auto node = natives_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().login);
}

ApiResult<std::string> Accounts::IssueExchangeCode(const NativeLogin& login, int64_t user_id) {
  auto code = RandomToken();
  if (!code) return std::unexpected(Unavailable("make code", code.error()));
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  Prune(now);
  // Keyed by the code's digest, as sessions are.
  exchanges_[Digest(*code)] = Pending{login, user_id, now + kExchangeLifetime};
  return std::move(*code);
}

ApiResult<std::string> Accounts::Exchange(const std::string& code, const std::string& verifier) {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    Prune(Now());
    // Single use: taken out whether or not the verifier fits.
    auto node = exchanges_.extract(Digest(code));
    if (node.empty()) return std::unexpected(ApiError{400, std::string(kErrBadLogin)});
    pending = std::move(node.mapped());
  }
  // The verifier is checked after the lock is released. Example: a program that sent challenge
  // S256(v) must now present v. S256 of anything else differs, and the code is already gone either
  // way.
  if (!ConstantTimeEqual(S256(verifier), pending.login.challenge))
    return std::unexpected(ApiError{400, std::string(kErrBadLogin)});
  return StartSession(pending.user_id);
}

}  // namespace qv::accounts
