/*
 * Loads, checks and saves the per-user JSON configuration under an exclusive file lock. Open
 * creates the folder, locks a sibling ".lock" file, then reads the file through Parse, which uses
 * Decode, DecodeProfile and its helpers to fill a Config that starts at the new-store defaults.
 * Save goes the other way: Encode writes, through EncodeProfile, only the non-default members, in
 * a fixed key order, and replaces the file atomically. The Store owns the lock descriptor until
 * Close, its destructor or a move hands it on.
 */
#include "localconfig/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/url.h"
#include "localconfig/paths.h"

namespace qv::localconfig {
namespace {

// Files larger than this are refused, and Open reports them as exceeding 1 MiB.
constexpr size_t kMaxConfigBytes = 1 << 20;

using OrderedJson = nlohmann::ordered_json;

Error SysError(std::string_view what, int err) { return Error::Wrap(what, Error::New(std::strerror(err))); }

// The first failure among the reads, or nothing.
Result<void> FirstError(std::initializer_list<Result<void>> reads) {
  // Every read in the list has already run before this loop, because they are the list's elements;
  // only the first failure, in list order, is reported.
  for (const auto& r : reads) {
    if (!r) return r;
  }
  return {};
}

// An absent or null "trusted_viewers" adds nothing; the elements are appended in file order, and
// any bad element refuses the whole file.
Result<void> DecodeTrusted(const Json& j, std::vector<TrustedViewer>& out) {
  auto it = j.find("trusted_viewers");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail("trusted_viewers is not an array");
  for (const Json& e : *it) {
    if (!e.is_object()) return Fail("an element of trusted_viewers is not an object");
    TrustedViewer v;
    auto read = FirstError({ReadField(e, "id", v.id), ReadField(e, "name", v.name),
                            ReadField(e, "secret_dpapi", v.secret_protected), ReadField(e, "first_used", v.first_used),
                            ReadField(e, "last_used", v.last_used)});
    if (!read) return Fail(Error::Wrap("trusted_viewers", read.error()));
    out.push_back(std::move(v));
  }
  return {};
}

Result<void> DecodePairings(const Json& j, std::map<std::string, Pairing>& out) {
  auto it = j.find("pairings");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail("pairings is not an object");
  // Each member's name is the host's device ID; assigning through operator[] replaces an entry
  // already held under that key.
  for (const auto& [device_id, e] : it->items()) {
    if (!e.is_object()) return Fail(Error::Format("pairings {} is not an object", device_id));
    Pairing p;
    auto read = FirstError({ReadField(e, "id", p.id), ReadField(e, "secret_dpapi", p.secret_protected)});
    if (!read) return Fail(Error::Wrapf(read.error(), "pairings {}", device_id));
    out[device_id] = std::move(p);
  }
  return {};
}

Result<Profile> DecodeProfile(const std::string& key, const Json& j) {
  Profile p;
  // A null profile decodes to an all-default Profile rather than an error.
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail(Error::Format("profile {} is not an object", key));
  auto read = FirstError({
      ReadField(j, "device_id", p.device_id),
      ReadField(j, "password_dpapi", p.password_protected),
      ReadField(j, "name", p.name),
      ReadField(j, "fps", p.fps),
      ReadField(j, "quality", p.quality),
      ReadField(j, "max_width", p.max_width),
      ReadField(j, "max_kbps", p.max_kbps),
      ReadField(j, "view_only", p.view_only),
      ReadField(j, "relay_only", p.relay_only),
      ReadField(j, "clipboard_off", p.clipboard_off),
      ReadField(j, "default_mode", p.default_mode),
      ReadField(j, "account_dpapi", p.account_protected),
      ReadField(j, "device_secret_dpapi", p.device_secret_protected),
      ReadField(j, "recent", p.recent),
      DecodeTrusted(j, p.trusted_viewers),
      DecodePairings(j, p.pairings),
  });
  if (!read) return Fail(Error::Wrapf(read.error(), "profile {}", key));
  return p;
}

// Decodes into `config`, which holds the new-store values for absent members.
// Returns false (no error) when "profiles" is given as null.
Result<bool> Decode(const std::string& text, Config& config) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  // A JSON null document leaves every default in place and counts as complete.
  if (j.is_null()) return true;
  if (!j.is_object()) return Fail("the configuration is not an object");
  auto read = FirstError({
      ReadField(j, "version", config.version),
      ReadField(j, "server_url", config.server_url),
      ReadField(j, "theme", config.theme),
  });
  if (!read) return Fail(read.error());
  auto profiles = j.find("profiles");
  if (profiles == j.end()) return true;
  // Parse treats this false as an incomplete configuration, while a missing "profiles" member is
  // accepted.
  if (profiles->is_null()) return false;
  if (!profiles->is_object()) return Fail("profiles is not an object");
  for (const auto& [key, value] : profiles->items()) {
    auto profile = DecodeProfile(key, value);
    if (!profile) return Fail(profile.error());
    config.profiles[key] = std::move(*profile);
  }
  return true;
}

OrderedJson EncodeProfile(const Profile& p) {
  // Members that are empty, zero or false are left out; that is the default a read gives back for
  // an absent member, so a profile survives a save and load unchanged.
  OrderedJson j = OrderedJson::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, int v) {
    if (v != 0) j[key] = v;
  };
  str("device_id", p.device_id);
  str("password_dpapi", p.password_protected);
  str("name", p.name);
  num("fps", p.fps);
  num("quality", p.quality);
  num("max_width", p.max_width);
  num("max_kbps", p.max_kbps);
  if (p.view_only) j["view_only"] = true;
  if (p.relay_only) j["relay_only"] = true;
  if (p.clipboard_off) j["clipboard_off"] = true;
  str("default_mode", p.default_mode);
  str("account_dpapi", p.account_protected);
  str("device_secret_dpapi", p.device_secret_protected);
  if (!p.recent.empty()) j["recent"] = p.recent;
  for (const auto& v : p.trusted_viewers) {
    // Indexing a missing member with operator[] makes it null, and push_back turns a null into an
    // array. A viewer is always written with all five members, even empty ones.
    j["trusted_viewers"].push_back(OrderedJson{{"id", v.id},
                                               {"name", v.name},
                                               {"secret_dpapi", v.secret_protected},
                                               {"first_used", v.first_used},
                                               {"last_used", v.last_used}});
  }
  for (const auto& [device_id, pairing] : p.pairings) {
    j["pairings"][device_id] = OrderedJson{{"id", pairing.id}, {"secret_dpapi", pairing.secret_protected}};
  }
  return j;
}

}  // namespace

Result<std::string> Encode(const Config& config) {
  // ordered_json keeps insertion order, so the file always lists version, server_url, profiles and
  // theme in that order.
  OrderedJson j = OrderedJson::object();
  j["version"] = config.version;
  if (!config.server_url.empty()) j["server_url"] = config.server_url;
  OrderedJson profiles = OrderedJson::object();
  for (const auto& [key, profile] : config.profiles) profiles[key] = EncodeProfile(profile);  // std::map: sorted
  // "profiles" is always written, as {} when empty, because Decode would reject a null here.
  j["profiles"] = std::move(profiles);
  if (!config.theme.empty()) j["theme"] = config.theme;
  // nlohmann's dump throws on strings that are not valid UTF-8; that becomes an error instead of
  // escaping.
  try {
    return j.dump(2) + "\n";
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("encode configuration", Error::New(e.what())));
  }
}

Result<std::string> DefaultPath() {
  auto dir = ConfigHome();
  if (!dir) return Fail(dir.error());
  return (std::filesystem::path(*dir) / "quvela" / "config.json").string();
}

Result<std::string> ServerKey(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail("invalid server URL");
  std::string scheme = parsed->scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") scheme = "http";
  else if (scheme == "wss") scheme = "https";
  else if (scheme != "http" && scheme != "https") return Fail("server must use http(s) or ws(s)");
  if (parsed->host.empty() || parsed->has_userinfo) {
    return Fail("server URL needs a host and must not contain credentials");
  }
  if ((scheme == "https" && parsed->port == "443") || (scheme == "http" && parsed->port == "80")) {
    parsed->port.clear();
  }
  std::string host = parsed->HostPort();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host;
}

Result<Store> Open(const std::string& path) {
  std::filesystem::path file(path);
  std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    if (auto r = MakeDirs(dir.string()); !r) return Fail(r.error());
  }

  // The lock is taken on a separate file, so the configuration itself can still be replaced
  // atomically while the lock is held.
  std::string lock_path = path + ".lock";
  // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to child processes.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Error::Wrap("configuration is in use by another agent or cannot be locked",
                            SysError("open " + lock_path, errno)));
  }
  // LOCK_NB makes a second agent fail at once instead of waiting for the first to exit.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(Error::Wrap("configuration is in use by another agent or cannot be locked",
                            SysError("lock " + lock_path, err)));
  }
  // From here on, the store owns the descriptor, so each failure path below releases the lock
  // through Close before it returns.
  Store store(path, fd);

  auto text = ReadFileLimited(path, kMaxConfigBytes);
  if (!text) {
    // A missing file yields the locked store with a default Config (version 1, no profiles);
    // nothing is written.
    if (text.error().Is(kErrNotExist)) return store;
    (void)store.Close();
    if (text.error().Is(kErrFileTooLarge)) return Fail("configuration exceeds 1 MiB");
    return Fail(text.error());
  }
  auto config = Parse(*text);
  if (!config) {
    (void)store.Close();
    return Fail(config.error());
  }
  store.config = std::move(*config);
  return store;
}

Result<Config> Parse(const std::string& text) {
  Config config;
  auto decoded = Decode(text, config);
  if (!decoded) return Fail(Error::Wrap("configuration is invalid; preserve it and repair it", decoded.error()));
  // Version 1 is the only version accepted; any other is refused rather than rewritten.
  if (!*decoded || config.version != 1) return Fail("unsupported or incomplete configuration");
  return config;
}

Result<void> Store::Save() const {
  auto text = Encode(config);
  if (!text) return Fail(text.error());
  // The temporary file takes this prefix and suffix, and WriteFileAtomic replaces path with it, so
  // a failed write leaves the old file whole.
  return WriteFileAtomic(path, *text, ".config-", ".tmp");
}

Result<void> Store::Close() {
  if (lock_fd_ < 0) return {};
  // lock_fd_ is cleared before close, so a failing close is not retried, and later calls return at
  // once.
  int fd = lock_fd_;
  lock_fd_ = -1;
  if (::close(fd) != 0) return Fail(SysError("close lock", errno));
  return {};
}

Store::Store(Store&& other) noexcept
    : path(std::move(other.path)), config(std::move(other.config)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path = std::move(other.path);
    config = std::move(other.config);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

// A close error cannot be reported from a destructor and is dropped.
Store::~Store() { (void)Close(); }

}  // namespace qv::localconfig
