#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::store {

// A device this service issued an ID to. Times are Unix seconds.
struct Device {
  std::string id;
  std::string name;
  int64_t created = 0;
  int64_t last_seen = 0;
  // The digest of the secret that proves a host holds this ID; empty for a
  // device registered before secrets were issued.
  std::string secret_digest;
};

// An account. Phone and subject (an OpenID issuer and subject) are each
// unique when set; an account has at least one of them.
struct User {
  int64_t id = 0;
  std::string phone;
  std::string subject;
  std::string name;
};

// How a presented SMS code fared against the one on record.
enum class CodeCheck { kAccepted, kWrong, kLocked, kMissing };

// What the relay service keeps across restarts. Written so that a networked
// database can stand behind it for several relay nodes: every call is one
// self-contained operation, safe from any thread. Access passwords are never
// stored; they live in the hub's memory while their host is online.
class Store {
 public:
  virtual ~Store() = default;

  // Records a new device under a fresh 9-digit ID from the cryptographic
  // source that collides with no stored one, and returns it.
  virtual Result<Device> CreateDevice(std::string_view name, std::string_view secret_digest, int64_t now) = 0;
  // The device with this ID, or nothing when this service never issued it.
  virtual Result<std::optional<Device>> FindDevice(std::string_view id) = 0;
  // Notes that the device is online now, under the name it announced.
  virtual Result<void> TouchDevice(std::string_view id, std::string_view name, int64_t now) = 0;
  // Gives a device without a secret this one. False, and nothing changes,
  // when the device has one already (or does not exist).
  virtual Result<bool> SetFirstDeviceSecret(std::string_view id, std::string_view secret_digest) = 0;
  // Forgets the devices last seen before `seen_before`, except those in
  // `keep` (online now), and every account's link to them; how many went.
  virtual Result<int64_t> PruneDevices(int64_t seen_before, const std::vector<std::string>& keep) = 0;

  // Accounts. Secrets arrive already hashed; the store never sees a token or
  // a code in the clear.
  virtual Result<User> UserByPhone(std::string_view phone, int64_t now) = 0;  // made when missing
  virtual Result<User> UserBySubject(std::string_view subject, std::string_view name, int64_t now) = 0;
  virtual Result<std::optional<User>> FindUser(int64_t id) = 0;

  // Sessions are known by the digest of their token and end at `expires`.
  virtual Result<void> CreateSession(std::string_view token_digest, int64_t user_id, int64_t expires) = 0;
  // The session's user, or nothing when there is no such session or it has
  // ended (and is then forgotten).
  virtual Result<std::optional<int64_t>> SessionUser(std::string_view token_digest, int64_t now) = 0;
  virtual Result<void> DeleteSession(std::string_view token_digest) = 0;

  // Replaces the phone's code with one that takes `tries` attempts until
  // `expires`.
  virtual Result<void> PutSmsCode(std::string_view phone, std::string_view code_mac, int64_t expires, int tries) = 0;
  // One attempt at the phone's code: an accepted code is used up, a wrong
  // one costs a try, and a code out of tries stays locked until it expires
  // or is replaced.
  virtual Result<CodeCheck> CheckSmsCode(std::string_view phone, std::string_view code_mac, int64_t now) = 0;

  // The devices an account has added, in the order it added them.
  virtual Result<void> AddOwnedDevice(int64_t user_id, std::string_view device_id, int64_t now) = 0;
  virtual Result<std::vector<Device>> OwnedDevices(int64_t user_id) = 0;
};

// The embedded store: one SQLite file, created with its folder when missing.
Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path);

// A device ID: 9 decimal digits from the cryptographic source.
Result<std::string> RandomDeviceId();

}  // namespace qv::store
