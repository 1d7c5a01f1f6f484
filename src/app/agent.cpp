/*
 * The qvagent entry logic: Main parses flags, serves the one-shot modes (version, applying or
 * checking an update, previews), then hands off to Run. Run picks relay mode when a server URL
 * resolves, and the LAN server otherwise. RunRelay merges explicit flags with the profile saved
 * under the server's key, seals secrets with localconfig::Protect and saves the store before
 * launching. It then builds the relay options and the window's callbacks. Every later change from
 * those callbacks goes through one shared ProfileWriter, whose lock serializes the edits and
 * saves. Each mode is started through a Launcher, so tests can record what each target receives.
 */
#include "app/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/version.h"
#include "base/file.h"
#include "base/log.h"
#include "localconfig/autostart.h"
#include "localconfig/config.h"
#include "localconfig/protect.h"
#include "stream/encoder.h"

#ifndef QV_DEFAULT_SERVER_URL
#error "QV_DEFAULT_SERVER_URL must be set by the build"
#endif

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using localconfig::Profile;

// Returned by Run when no server URL resolves and the launch is not headless.
constexpr const char* kLanRefusal = "本地调试模式请显式使用 -lan -headless；正常使用请直接打开 quvela 窗口";

// The working profile of this run and the store it is saved to. Every edit
// holds the profile lock from change to save, so callbacks from different
// threads never interleave.
class ProfileWriter {
 public:
  // Holds the store by reference: the store must outlive every callback that shares this writer.
  ProfileWriter(localconfig::Store& store, std::string key, Profile profile)
      : store_(store), key_(std::move(key)), profile_(std::move(profile)) {}

  template <typename Fn>
  Result<void> Edit(Fn&& fn) {
    std::lock_guard lock(mu_);
    // The working copy is edited, not the store's entry, so changes from different callbacks build
    // on each other.
    fn(profile_, store_.config);
    store_.config.profiles[key_] = profile_;
    // A failed save is returned, but the edit already made to profile_ and the config stays in
    // memory.
    return store_.Save();
  }

 private:
  localconfig::Store& store_;
  const std::string key_;
  Profile profile_;
  std::mutex mu_;
};

// "a, b,,c" gives {"a", "b", "c"}.
std::vector<std::string> SplitNames(std::string_view list) {
  // Only spaces are trimmed, and empty pieces are dropped: "" and ",," both give an empty list.
  std::vector<std::string> names;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  // A view without copying, valid only while `bytes` lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The viewers this computer trusts as a host, with their secrets opened.
// Each secret is sealed once, when it is added; its sealed text is reused
// for every later save of the list.
Result<std::shared_ptr<host::TrustedViewers>> OpenTrustedViewers(const Profile& profile,
                                                                 std::shared_ptr<ProfileWriter> writer) {
  std::vector<host::TrustedViewer> viewers;
  // Shared with the persist closure: it maps viewer ID to sealed text, so unchanged viewers are
  // not sealed again.
  auto sealed = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& v : profile.trusted_viewers) {
    auto secret = localconfig::Unprotect(v.secret_protected);
    // One unreadable saved secret fails the whole list.
    if (!secret) return Fail(Error::Wrap("saved trusted viewer cannot be opened", secret.error()));
    viewers.push_back({.id = v.id,
                       .name = v.name,
                       .secret = Bytes(secret->begin(), secret->end()),
                       .first_used = v.first_used,
                       .last_used = v.last_used});
    (*sealed)[v.id] = v.secret_protected;
  }
  // TrustedViewers calls this under its lock, one change at a time.
  auto persist = [writer, sealed](const std::vector<host::TrustedViewer>& list) -> Result<void> {
    std::vector<localconfig::TrustedViewer> saved;
    std::map<std::string, std::string> next;
    for (const auto& v : list) {
      std::string text;
      if (auto it = sealed->find(v.id); it != sealed->end()) {
        text = it->second;
      } else {
        auto protect = localconfig::Protect(AsText(v.secret));
        if (!protect) return Fail(protect.error());
        text = std::move(*protect);
      }
      // next holds only the IDs still listed, so removed viewers drop out of the map once the save
      // succeeds.
      next[v.id] = text;
      saved.push_back({.id = v.id,
                       .name = v.name,
                       .secret_protected = std::move(text),
                       .first_used = v.first_used,
                       .last_used = v.last_used});
    }
    auto kept = writer->Edit([&](Profile& p, localconfig::Config&) { p.trusted_viewers = std::move(saved); });
    // On a failed save the old map stays, and the next call reuses the same sealed texts.
    if (!kept) return kept;
    *sealed = std::move(next);
    return {};
  };
  return std::make_shared<host::TrustedViewers>(std::move(viewers), std::move(persist));
}

// The hosts that trust this computer as a viewer, by device ID, opened.
Result<std::map<std::string, viewer::Pairing>> OpenPairings(const Profile& profile) {
  std::map<std::string, viewer::Pairing> pairings;
  for (const auto& [device_id, p] : profile.pairings) {
    auto secret = localconfig::Unprotect(p.secret_protected);
    if (!secret) return Fail(Error::Wrap("saved pairing cannot be opened", secret.error()));
    pairings[device_id] = viewer::Pairing{.id = p.id, .secret = Bytes(secret->begin(), secret->end())};
  }
  return pairings;
}

// With -fps not given: saved 24 gives 24 and saved 0 gives the default 15; with an explicit
// -fps=15 it gives 15 whatever was saved.
int Resolve(const Flags& f, const char* name, int flag_value, int saved) {
  if (f.explicit_set.contains(name)) return flag_value;
  return saved > 0 ? saved : flag_value;
}

Result<void> RunRelay(const Flags& f, Launcher& launcher, localconfig::Store& store, const std::string& server_url) {
  // The same key names the profile and becomes the saved server_url.
  auto key = localconfig::ServerKey(server_url);
  if (!key) return Fail(key.error());
  Profile profile;
  // A server with no saved profile starts from a default Profile.
  if (auto it = store.config.profiles.find(*key); it != store.config.profiles.end()) profile = it->second;

  auto is_set = [&](const char* name) { return f.explicit_set.contains(name); };
  std::string device_id = is_set("id") ? f.id : profile.device_id;
  std::string name = is_set("name") ? f.name : profile.name;
  int fps = Resolve(f, "fps", f.fps, profile.fps);
  int quality = Resolve(f, "quality", f.quality, profile.quality);
  int max_width = Resolve(f, "max-width", f.max_width, profile.max_width);
  int max_kbps = Resolve(f, "max-kbps", f.max_kbps, profile.max_kbps);
  bool view_only = is_set("view-only") ? f.view_only : profile.view_only;
  // Saved inverted as clipboard_off, so a default profile means the clipboard is on.
  bool clipboard = is_set("clipboard") ? f.clipboard : !profile.clipboard_off;
  bool relay_only = is_set("relay-only") ? f.relay_only : profile.relay_only;

  std::string password;
  // An explicit -password replaces the saved one: empty clears it, anything else is sealed and
  // saved; without the flag the saved one is opened.
  if (is_set("password")) {
    password = f.password;
    if (password.empty()) {
      profile.password_protected.clear();
    } else {
      auto sealed = localconfig::Protect(password);
      if (!sealed) return Fail(sealed.error());
      profile.password_protected = *sealed;
    }
  } else {
    auto opened = localconfig::Unprotect(profile.password_protected);
    if (!opened) return Fail(Error::Wrap("saved password cannot be opened", opened.error()));
    password = *opened;
  }

  // The saved secret belongs to the saved ID only.
  if (device_id != profile.device_id) profile.device_secret_protected.clear();
  auto device_secret = localconfig::Unprotect(profile.device_secret_protected);
  if (!device_secret) return Fail(Error::Wrap("saved device secret cannot be opened", device_secret.error()));

  // The normalized values are the ones saved, so out-of-range flags are stored clamped; the LAN
  // path passes the raw flags instead.
  const stream::Options stream_options = stream::Normalize({fps, quality, max_width, max_kbps});

  // The relay-only flag applies to this run only; the saved choice stays.
  profile.device_id = device_id;
  profile.name = name;
  profile.fps = stream_options.fps;
  profile.quality = stream_options.jpeg_quality;
  profile.max_width = stream_options.max_width;
  profile.max_kbps = stream_options.max_kbps;
  profile.view_only = view_only;
  profile.clipboard_off = !clipboard;
  // Saving the key lets a later launch without -server come back to this server.
  store.config.server_url = *key;
  store.config.profiles[*key] = profile;
  // Saved before any host starts; a failed save stops the launch.
  if (auto r = store.Save(); !r) return Fail(Error::Wrap("save local configuration", r.error()));

  // The folder of the store actually opened, which -config can change; the log folder ignores
  // -config.
  std::string config_dir = fs::path(store.path).parent_path().string();
  log::Printf("配置目录: {}", config_dir);
  log::Printf("relay 模式，连接 {}", *key);

  // Copies the profile as just saved; every callback below edits this one copy.
  auto writer = std::make_shared<ProfileWriter>(store, *key, profile);
  RelayHostOptions options{
      .server_url = *key,
      .device_id = device_id,
      .device_secret = *device_secret,
      .password = password,
      .e2e = f.e2e,
      .name = name,
      .stream = stream_options,
      .allow_input = !view_only,
      .sync_clipboard = clipboard,
      .disable_p2p = relay_only,
  };
  // The secret is sealed before the lock is taken; an empty secret is stored as empty sealed text.
  options.persist_id = [writer](const std::string& id, const std::string& secret) -> Result<void> {
    std::string sealed;
    if (!secret.empty()) {
      auto protect = localconfig::Protect(secret);
      if (!protect) return Fail(protect.error());
      sealed = std::move(*protect);
    }
    return writer->Edit([&](Profile& p, localconfig::Config&) {
      if (!p.device_id.empty() && p.device_id != id)
        log::Printf("relay: 服务器重新分配设备 ID {} -> {}", p.device_id, id);
      p.device_id = id;
      p.device_secret_protected = sealed;
    });
  };

  // Trusted viewers are only opened with -e2e; otherwise options.trusted is left unset.
  if (f.e2e) {
    auto trusted = OpenTrustedViewers(profile, writer);
    if (!trusted) return Fail(trusted.error());
    options.trusted = std::move(*trusted);
  }

  // Headless runs never open the account token, recent list or pairings.
  if (f.headless) return launcher.RunRelayHost(options);

  auto token = localconfig::Unprotect(profile.account_protected);
  if (!token) return Fail(Error::Wrap("cannot open saved login session", token.error()));

  WindowConfig config;
  config.settings = Settings{
      .theme = store.config.theme,
      .mode = profile.default_mode,
      .fps = stream_options.fps,
      .max_width = stream_options.max_width,
      .max_kbps = stream_options.max_kbps,
      .relay_only = relay_only,
      .view_only = view_only,
      .autostart = localconfig::Autostart(),
      .clipboard = clipboard,
  };
  config.account_token = *token;
  config.recent = profile.recent;
  config.config_dir = config_dir;
  // Autostart is applied to the system first; if that fails, none of the settings are saved.
  config.save_settings = [writer](const Settings& s) -> Result<void> {
    if (auto r = localconfig::SetAutostart(s.autostart); !r) return r;
    return writer->Edit([&](Profile& p, localconfig::Config& c) {
      p.default_mode = s.mode;
      p.fps = s.fps;
      p.max_width = s.max_width;
      p.max_kbps = s.max_kbps;
      p.view_only = s.view_only;
      p.clipboard_off = !s.clipboard;
      p.relay_only = s.relay_only;
      c.theme = s.theme;
    });
  };
  // An empty token stores empty sealed text rather than sealing an empty string.
  config.save_account = [writer](const std::string& token) -> Result<void> {
    std::string sealed;
    if (!token.empty()) {
      auto r = localconfig::Protect(token);
      if (!r) return Fail(r.error());
      sealed = *r;
    }
    return writer->Edit([&](Profile& p, localconfig::Config&) { p.account_protected = sealed; });
  };
  config.save_recent = [writer](const std::vector<std::string>& list) {
    return writer->Edit([&](Profile& p, localconfig::Config&) { p.recent = list; });
  };
  auto pairings = OpenPairings(profile);
  if (!pairings) return Fail(pairings.error());
  config.pairings = std::move(*pairings);
  // An empty pairing removes the host's entry; otherwise its secret is sealed before the lock is
  // taken.
  config.save_pairing = [writer](const std::string& device_id,
                                 const std::optional<viewer::Pairing>& pairing) -> Result<void> {
    std::string sealed;
    if (pairing) {
      auto protect = localconfig::Protect(AsText(pairing->secret));
      if (!protect) return Fail(protect.error());
      sealed = std::move(*protect);
    }
    return writer->Edit([&](Profile& p, localconfig::Config&) {
      if (pairing) {
        p.pairings[device_id] = {.id = pairing->id, .secret_protected = sealed};
      } else {
        p.pairings.erase(device_id);
      }
    });
  };
  return launcher.RunWindow(options, config);
}

// Sends the log to agent.log in the logs folder of the default configuration
// folder (even when -config names another file).
Result<std::FILE*> OpenLogFile() {
  auto config_path = localconfig::DefaultPath();
  if (!config_path) return Fail(config_path.error());
  std::string dir = (fs::path(*config_path).parent_path() / "logs").string();
  if (auto r = MakeDirs(dir); !r) return Fail(r.error());
  std::string path = dir + "/agent.log";
  // Append-only, owner-only permissions, closed on exec; the caller owns and closes the FILE.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("open " + path, Error::New(std::strerror(errno))));
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return Fail("open " + path + ": fdopen failed");
  }
  return file;
}

// -config, else the default path; the open store can hold a lock until Close.
Result<localconfig::Store> OpenStore(const Flags& f) {
  std::string path = f.config;
  if (path.empty()) {
    auto def = localconfig::DefaultPath();
    if (!def) return Fail(def.error());
    path = *def;
  }
  auto store = localconfig::Open(path);
  if (!store) return Fail(Error::Wrap("open " + path, store.error()));
  return store;
}

// -server, else the saved server, else the built-in one.
std::string ServerUrl(const Flags& f, const localconfig::Store& store) {
  // An explicit -server= with no value returns empty, which sends Run to the LAN path.
  if (f.explicit_set.contains("server")) return f.server;
  if (!store.config.server_url.empty()) return store.config.server_url;
  return DefaultServerURL();
}

Result<void> CheckForUpdate(const Flags& f, Launcher& launcher) {
  // The store lives only in the block below, so it is closed and dropped before the launcher runs.
  UpdateCheck check;
  {
    auto store = OpenStore(f);
    if (!store) return Fail(store.error());
    auto key = localconfig::ServerKey(ServerUrl(f, *store));
    if (!key) return Fail(key.error());
    check.server_url = *key;
    check.download_dir = (fs::path(store->path).parent_path() / "updates").string();
    // The old program exits while the installer runs; it must not hold the lock.
    (void)store->Close();
  }
  return launcher.CheckForUpdate(check);
}

}  // namespace

// Fixed at build time; the #error above stops a build without it.
const char* DefaultServerURL() { return QV_DEFAULT_SERVER_URL; }

void DefineFlags(FlagSet& fs, Flags& f) {
  fs.StringVar(&f.server, "server", "",
               fmt::format("quvela server URL (e.g. {}); enables relay mode", DefaultServerURL()));
  fs.StringVar(&f.id, "id", "", "device id to reuse (relay mode; blank = server assigns)");
  fs.StringVar(&f.password, "password", "", "access password (relay mode; blank = random 8 digits)");
  fs.StringVar(&f.name, "name", "", "device name shown in the console");
  // The default listens on loopback only; ":7900" opens the port to the LAN.
  fs.StringVar(&f.addr, "addr", "127.0.0.1:7900", "local listen address; use :7900 to explicitly enable LAN access");
  fs.IntVar(&f.fps, "fps", 15, "target frames per second");
  fs.IntVar(&f.quality, "quality", 60, "JPEG quality 1..100");
  fs.IntVar(&f.max_width, "max-width", 1600, "maximum streamed width in pixels (automatically reduced on slow links)");
  fs.IntVar(&f.max_kbps, "max-kbps", 3000, "target average video bandwidth in kilobits per second");
  fs.BoolVar(&f.view_only, "view-only", false, "disable remote mouse/keyboard");
  fs.BoolVar(
      &f.clipboard, "clipboard", true,
      "end to end, let the clipboard follow the viewer's while it controls (saved; -clipboard=false turns it off)");
  fs.StringVar(&f.config, "config", "", "configuration file (default: %LOCALAPPDATA%/quvela/config.json)");
  fs.BoolVar(&f.lan, "lan", false, "use local/LAN mode instead of the saved relay server");
  fs.StringVar(&f.lan_host, "lan-host", "",
               "LAN mode: comma-separated host names browsers may use besides IP addresses and localhost");
  fs.BoolVar(&f.headless, "headless", false, "explicit diagnostic console mode; normal launches show the native GUI");
  fs.BoolVar(&f.relay_only, "relay-only", false, "disable native direct connections for this run");
  // Defaults set here override the zero defaults of Flags, for example e2e becomes true.
  fs.BoolVar(&f.e2e, "e2e", true,
             "end to end: viewers prove the password to this computer and the server sees neither it nor "
             "the session; -e2e=false, for this run, lets older viewers join with the password checked by the server");
  fs.StringVar(&f.apply_update, "apply-update", "", "internal: apply a verified update to this executable path");
  fs.IntVar(&f.wait_pid, "wait-pid", 0, "internal: process to wait for during update");
  fs.StringVar(&f.update_sha256, "update-sha256", "", "internal: expected update checksum");
  fs.BoolVar(&f.check_update, "check-update", false,
             "check the server for a newer release and install it (console; the server as in relay mode)");
  fs.BoolVar(&f.version, "version", false, "print the version and exit");
  fs.StringVar(&f.preview_dir, "preview-dir", "", "developer: render interface previews with synthetic credentials");
}

int Main(int argc, char** argv, Launcher& launcher) {
  Flags f;
  FlagSet fs("qvagent");
  DefineFlags(fs, f);
  ParseOrExit(fs, argc, argv);
  // Recorded after parsing; Resolve and the is_set checks in RunRelay rely on it.
  f.explicit_set = fs.Explicit();

  // The one-shot modes come first and in this order; none of them opens the log file or the
  // configuration.
  if (f.version) {
    std::printf("quvela %.*s\n", static_cast<int>(Version().size()), Version().data());
    return 0;
  }
  if (!f.apply_update.empty()) {
    auto r = launcher.RunUpdate({f.apply_update, f.update_sha256, f.wait_pid});
    if (!r) launcher.ShowError(r.error());
    return r ? 0 : 1;
  }
  if (f.check_update) {
    auto r = CheckForUpdate(f, launcher);
    if (!r) launcher.ShowError(r.error());
    return r ? 0 : 1;
  }
  if (!f.preview_dir.empty()) {
    auto r = launcher.RenderPreviews(f.preview_dir);
    if (!r) launcher.ShowError(r.error());
    // A failed preview still exits 0, except when the build lacks the mode, which exits 1.
    return r || !r.error().Is(kErrModeUnavailable) ? 0 : 1;
  }
  // Only a launch with no flags at all defers to a running window; any flag, even one set to its
  // default, starts a new instance.
  if (!f.headless && f.explicit_set.empty() && launcher.ActivateExisting()) return 0;

  std::FILE* log_file = nullptr;
  if (!f.headless) {
    auto file = OpenLogFile();
    if (!file) {
      launcher.ShowError(file.error());
      // Without a log file the error is shown and the program exits 0.
      return 0;
    }
    log_file = *file;
    // Window launches log to the file; headless runs keep the default output.
    log::SetOutput(log_file);
  }

  log::Printf("quvela {}", Version());
  int status = 0;
  // In a window launch other errors are shown but still exit 0.
  if (auto r = Run(f, launcher); !r) {
    log::Line(r.error().message());
    if (f.headless) {
      status = 1;
    } else {
      launcher.ShowError(r.error());
      // A mode this build lacks is a failed start even in a window launch.
      if (r.error().Is(kErrModeUnavailable)) status = 1;
    }
  }
  if (log_file != nullptr) {
    // Output is switched back before fclose, so later log calls never use the closed file.
    log::SetOutput(stderr);
    std::fclose(log_file);
  }
  return status;
}

Result<void> Run(const Flags& f, Launcher& launcher) {
  auto store = OpenStore(f);
  if (!store) return Fail(store.error());
  std::string server_url = ServerUrl(f, *store);
  // -lan forces the LAN path even when a server is saved or given.
  if (f.lan) server_url.clear();

  if (!server_url.empty()) return RunRelay(f, launcher, *store, server_url);

  if (!f.headless) return Fail(kLanRefusal);
  // The LAN server does not use the configuration; let a window instance run beside it.
  (void)store->Close();
  return launcher.RunLan(host::LanOptions{
      .addr = f.addr,
      .stream = {f.fps, f.quality, f.max_width, f.max_kbps},
      .allow_input = !f.view_only,
      .host_names = SplitNames(f.lan_host),
  });
}

}  // namespace qv::app
