#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::localconfig {

// A viewer this computer, as a host, trusts: it proves the pairing secret
// in place of the access password.
struct TrustedViewer {
  std::string id;                // "id": the pairing ID
  std::string name;              // "name"
  std::string secret_protected;  // "secret_dpapi": the pairing secret, see Protect
  int64_t first_used = 0;        // "first_used": Unix seconds
  int64_t last_used = 0;         // "last_used"
  bool operator==(const TrustedViewer&) const = default;
};

// A host that trusts this computer, as a viewer.
struct Pairing {
  std::string id;                // "id"
  std::string secret_protected;  // "secret_dpapi", see Protect
  bool operator==(const Pairing&) const = default;
};

// Settings kept per relay server; every member is omitted from the file when
// empty, zero or false.
struct Profile {
  std::string device_id;            // "device_id"
  std::string password_protected;   // "password_dpapi": access password, see Protect
  std::string name;                 // "name"
  int fps = 0;                      // "fps"
  int quality = 0;                  // "quality"
  int max_width = 0;                // "max_width"
  int max_kbps = 0;                 // "max_kbps"
  bool view_only = false;           // "view_only"
  bool relay_only = false;          // "relay_only"
  bool clipboard_off = false;       // "clipboard_off": no clipboard sync
  std::string default_mode;         // "default_mode"
  std::string account_protected;    // "account_dpapi": account session token, see Protect
  // "device_secret_dpapi": proves device_id is this computer's to the
  // service, see Protect
  std::string device_secret_protected;
  std::vector<std::string> recent;  // "recent": device IDs, newest first
  std::vector<TrustedViewer> trusted_viewers;  // "trusted_viewers", oldest first
  std::map<std::string, Pairing> pairings;     // "pairings", by the host's device ID

  bool operator==(const Profile&) const = default;
};

struct Config {
  int version = 1;
  std::string server_url;                   // server key of the last relay-mode run
  std::map<std::string, Profile> profiles;  // by server key
  std::string theme;
};

// The configuration file, held open under an exclusive lock so a second
// running agent cannot write it at the same time.
class Store {
 public:
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  std::string path;
  Config config;

  // Writes config to path atomically: a failed save leaves the old file whole.
  // The caller serialises Save with every change of config.
  Result<void> Save() const;
  // Releases the lock; later calls do nothing.
  Result<void> Close();

 private:
  friend Result<Store> Open(const std::string& path);
  Store(std::string path, int lock_fd) : path(std::move(path)), lock_fd_(lock_fd) {}
  int lock_fd_ = -1;
};

// $LOCALAPPDATA/quvela/config.json when LOCALAPPDATA is set, else the XDG
// configuration folder ($XDG_CONFIG_HOME, else ~/.config)/quvela/config.json.
Result<std::string> DefaultPath();

// The normalised form of a server URL that keys the profiles:
// WSS://Relay.Lan:443/any/path?x=1#f becomes https://relay.lan.
Result<std::string> ServerKey(std::string_view url);

// Creates the folder, takes the lock and loads the file. A missing file gives
// an empty version-1 configuration; nothing is written until Save. A file that
// is too large, invalid or of another version is refused and left untouched.
Result<Store> Open(const std::string& path);

// Decodes the file's text: invalid JSON or members, or another version, is
// refused.
Result<Config> Parse(const std::string& text);

// Encodes the configuration as the file holds it: two-space indented JSON
// with a final line feed, profiles in key order.
Result<std::string> Encode(const Config& config);

}  // namespace qv::localconfig
