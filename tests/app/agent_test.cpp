/*
 * Tests app::Main, the agent's command-line entry, by running it with argument lists against
 * RecordingLauncher. RecordingLauncher stands in for every launch target and stores what each one
 * received. AgentTest points the per-user data and config environment variables into a temporary
 * directory and captures log lines. Each test can then seed config.json through SaveProfile, run
 * Main, and inspect the recorded options, the saved configuration, the log file and the exit code.
 * Hooks let a test act while a target "runs", for example calling the save callbacks in
 * WindowConfig or checking whether the configuration lock is held.
 */
#include "app/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "app/version.h"
#include "base/log.h"
#include "localconfig/autostart.h"
#include "localconfig/config.h"
#include "localconfig/protect.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Records what each launch target receives; a target can run a hook while
// "running", as the real ones call their callbacks.
class RecordingLauncher : public Launcher {
 public:
  // Each target stores its argument in an optional, so a test can tell which target Main chose by
  // which optional is set.
  Result<void> RunUpdate(const UpdateRequest& r) override {
    update = r;
    return {};
  }
  Result<void> CheckForUpdate(const UpdateCheck& c) override {
    check = c;
    return {};
  }
  Result<void> RenderPreviews(const std::string& dir) override {
    preview_dir = dir;
    return {};
  }
  // Counts calls and reports a running window only when a test set `existing_window`.
  bool ActivateExisting() override {
    ++activate_calls;
    return existing_window;
  }
  void ShowError(const Error& err) override { shown.push_back(err.message()); }
  // When a hook is set, its result becomes the target's result, which lets tests drive Main's exit
  // status.
  Result<void> RunRelayHost(const RelayHostOptions& o) override {
    relay = o;
    if (relay_hook) return relay_hook(o);
    return {};
  }
  // Also records the relay options passed with the window, so window tests can reach callbacks
  // such as persist_id through `relay`.
  Result<void> RunWindow(const RelayHostOptions& o, const WindowConfig& c) override {
    relay = o;
    window = c;
    if (window_hook) return window_hook(c);
    return {};
  }
  Result<void> RunLan(const host::LanOptions& o) override {
    lan = o;
    if (lan_hook) return lan_hook(o);
    return {};
  }

  // These fields are not reset between RunMain calls in one test, so a later check sees the
  // earlier run's value unless that run overwrote it.
  bool existing_window = false;
  int activate_calls = 0;
  std::vector<std::string> shown;
  std::optional<UpdateRequest> update;
  std::optional<UpdateCheck> check;
  std::optional<std::string> preview_dir;
  std::optional<RelayHostOptions> relay;
  std::optional<WindowConfig> window;
  std::optional<host::LanOptions> lan;
  std::function<Result<void>(const RelayHostOptions&)> relay_hook;
  std::function<Result<void>(const WindowConfig&)> window_hook;
  std::function<Result<void>(const host::LanOptions&)> lan_hook;
};

class AgentTest : public ::testing::Test {
 protected:
  // Redirects all per-user paths into `dir_`. The configuration lands under local/quvela from
  // LOCALAPPDATA, and the autostart entry lives under xdg.
  void SetUp() override {
    setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    // Every log line goes to `log_lines_`, including the ones Main writes in headless mode, which
    // has no log file.
    log::SetSink([this](std::string_view line) { log_lines_.emplace_back(line); });
  }
  // Restores plain stderr output so no sink from this fixture outlives the test.
  void TearDown() override { log::SetOutput(stderr); }

  std::string ConfigPath() const { return dir_ / "local/quvela/config.json"; }
  std::string LogPath() const { return dir_ / "local/quvela/logs/agent.log"; }

  // Prepends the program name as argv[0]. The argv pointers refer into `args`, which outlives the
  // Main call.
  int RunMain(std::vector<std::string> args) {
    args.insert(args.begin(), "qvagent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return Main(static_cast<int>(argv.size()), argv.data(), launcher_);
  }

  // Seeds the configuration file with one profile under `key`.
  void SaveProfile(const std::string& key, const localconfig::Profile& p, const std::string& server_url = "") {
    auto store = localconfig::Open(ConfigPath());
    ASSERT_TRUE(store) << store.error().message();
    store->config.profiles[key] = p;
    store->config.server_url = server_url;
    ASSERT_TRUE(store->Save());
  }

  // Returns an empty Config when the file cannot be opened, after recording a test failure.
  localconfig::Config LoadConfig() {
    auto store = localconfig::Open(ConfigPath());
    EXPECT_TRUE(store) << store.error().message();
    return store ? store->config : localconfig::Config{};
  }

  test::TempDir dir_;
  RecordingLauncher launcher_;
  std::vector<std::string> log_lines_;
};

// With a window already running and no arguments, Main only raises it. Nothing is created on disk
// and no new window starts.
TEST_F(AgentTest, PlainLaunchRaisesRunningWindowAndTouchesNothing) {
  launcher_.existing_window = true;
  EXPECT_EQ(RunMain({}), 0);
  EXPECT_EQ(launcher_.activate_calls, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));
  EXPECT_FALSE(launcher_.window);
}

// Any argument at all bypasses the running window and starts a new one.
TEST_F(AgentTest, AnyFlagSkipsActivation) {
  launcher_.existing_window = true;
  EXPECT_EQ(RunMain({"-fps", "15"}), 0);
  EXPECT_EQ(launcher_.activate_calls, 0);
  EXPECT_TRUE(launcher_.window);
}

TEST_F(AgentTest, UpdateAndPreviewModesTouchNothingElse) {
  // Update and preview modes hand their arguments straight to the launcher without creating the
  // data directory.
  EXPECT_EQ(RunMain({"-apply-update", "/opt/q/qvagent", "-update-sha256", "ab", "-wait-pid", "42"}), 0);
  ASSERT_TRUE(launcher_.update);
  EXPECT_EQ(launcher_.update->executable_path, "/opt/q/qvagent");
  EXPECT_EQ(launcher_.update->expected_sha256, "ab");
  EXPECT_EQ(launcher_.update->wait_pid, 42);

  EXPECT_EQ(RunMain({"-preview-dir", "/tmp/previews"}), 0);
  EXPECT_EQ(launcher_.preview_dir, "/tmp/previews");
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));
  EXPECT_EQ(launcher_.activate_calls, 0);
}

TEST_F(AgentTest, UpdateCheckUsesTheServerOfRelayModeAndReleasesTheLock) {
  EXPECT_EQ(RunMain({"-check-update", "-server", "wss://Relay.Lan/any"}), 0);
  ASSERT_TRUE(launcher_.check);
  EXPECT_EQ(launcher_.check->server_url, "https://relay.lan");
  EXPECT_EQ(launcher_.check->download_dir, dir_ / "local/quvela/updates");
  // The configuration is free again for the version that replaces this one.
  EXPECT_TRUE(localconfig::Open(ConfigPath()));

  SaveProfile("https://saved.example", {}, "https://saved.example");
  // Without -server, the update check uses the saved server and starts neither relay nor window.
  EXPECT_EQ(RunMain({"-check-update"}), 0);
  EXPECT_EQ(launcher_.check->server_url, "https://saved.example");
  EXPECT_FALSE(launcher_.relay);
  EXPECT_FALSE(launcher_.window);
}

TEST_F(AgentTest, VersionIsPrintedAndLogged) {
  ::testing::internal::CaptureStdout();
  // -version prints to stdout and exits before any directory is created.
  EXPECT_EQ(RunMain({"-version"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quvela " + std::string(Version()) + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));

  // A real launch logs the version as its first line.
  EXPECT_EQ(RunMain({"-headless", "-server", "https://relay.lan"}), 0);
  ASSERT_FALSE(log_lines_.empty());
  EXPECT_TRUE(log_lines_.front().ends_with("qvagent quvela " + std::string(Version()) + "\n")) << log_lines_.front();
}

TEST_F(AgentTest, HeadlessUsesSavedServerElseDefault) {
  EXPECT_EQ(RunMain({"-headless"}), 0);
  ASSERT_TRUE(launcher_.relay);
  EXPECT_EQ(launcher_.relay->server_url, DefaultServerURL());
  // Headless mode writes no log file; its lines only reach the sink.
  EXPECT_FALSE(fs::exists(LogPath()));

  SaveProfile("https://relay.lan", {}, "https://relay.lan");
  EXPECT_EQ(RunMain({"-headless"}), 0);
  EXPECT_EQ(launcher_.relay->server_url, "https://relay.lan");
}

TEST_F(AgentTest, ServerUrlIsSavedInNormalisedForm) {
  // The default https port 443 and the path are dropped along with the case changes. The
  // normalised form is both the saved server and the profile key.
  EXPECT_EQ(RunMain({"-headless", "-server", "WSS://Relay.LAN:443/x"}), 0);
  EXPECT_EQ(launcher_.relay->server_url, "https://relay.lan");
  auto config = LoadConfig();
  EXPECT_EQ(config.server_url, "https://relay.lan");
  EXPECT_TRUE(config.profiles.contains("https://relay.lan"));
  bool logged = false;
  for (const auto& l : log_lines_) logged |= l.ends_with("qvagent relay 模式，连接 https://relay.lan\n");
  EXPECT_TRUE(logged);
}

TEST_F(AgentTest, EmptyServerMeansLan) {
  EXPECT_EQ(RunMain({"-headless", "-server", "", "-fps", "0"}), 0);
  ASSERT_TRUE(launcher_.lan);
  EXPECT_EQ(launcher_.lan->stream.fps, 0);
  EXPECT_EQ(launcher_.lan->addr, "127.0.0.1:7900");

  // Without -headless the LAN mode is refused and shown.
  EXPECT_EQ(RunMain({"-server="}), 0);
  ASSERT_EQ(launcher_.shown.size(), 1u);
  EXPECT_EQ(launcher_.shown[0], "本地调试模式请显式使用 -lan -headless；正常使用请直接打开 quvela 窗口");
}

TEST_F(AgentTest, LanHeadlessIgnoresProfileAndDoesNotClampOrHoldTheLock) {
  // With flags left at their defaults, a profile that differs from them in
  // every field changes nothing.
  const std::vector<std::string> defaults = {"-lan", "-headless", "-server", "https://relay.lan"};
  EXPECT_EQ(RunMain(defaults), 0);
  ASSERT_TRUE(launcher_.lan);
  // Takes the recorded options and resets `lan`, so the ASSERT after the second run proves that
  // run launched again.
  const host::LanOptions without_profile = *std::exchange(launcher_.lan, std::nullopt);
  // Setting view_only to the default allow_input means the profile would flip input if it were
  // read. For example, with a default allow_input of true, view_only becomes true.
  SaveProfile("https://relay.lan",
              {.fps = 7, .quality = 33, .max_width = 1234, .max_kbps = 999, .view_only = without_profile.allow_input},
              "https://relay.lan");
  EXPECT_EQ(RunMain(defaults), 0);
  ASSERT_TRUE(launcher_.lan);
  EXPECT_EQ(launcher_.lan->stream.fps, without_profile.stream.fps);
  EXPECT_EQ(launcher_.lan->stream.jpeg_quality, without_profile.stream.jpeg_quality);
  EXPECT_EQ(launcher_.lan->stream.max_width, without_profile.stream.max_width);
  EXPECT_EQ(launcher_.lan->stream.max_kbps, without_profile.stream.max_kbps);
  EXPECT_EQ(launcher_.lan->allow_input, without_profile.allow_input);

  std::optional<bool> lock_free;
  // Opening the store from inside the LAN target succeeds only if Main released the configuration
  // lock before starting it.
  launcher_.lan_hook = [&](const host::LanOptions&) -> Result<void> {
    lock_free = localconfig::Open(ConfigPath()).has_value();
    return {};
  };
  // In LAN mode, out-of-range values such as quality 500, max-kbps -1 and max-width 10 pass
  // through unchanged, unlike relay mode in ClampsResolvedValues.
  EXPECT_EQ(RunMain({"-lan", "-headless", "-server", "https://relay.lan", "-fps", "0", "-quality", "500",
                     "-max-width", "10", "-max-kbps", "-1", "-view-only", "-addr", ":7901"}),
            0);
  ASSERT_TRUE(launcher_.lan);
  EXPECT_EQ(launcher_.lan->stream.fps, 0);
  EXPECT_EQ(launcher_.lan->stream.jpeg_quality, 500);
  EXPECT_EQ(launcher_.lan->stream.max_width, 10);
  EXPECT_EQ(launcher_.lan->stream.max_kbps, -1);
  EXPECT_FALSE(launcher_.lan->allow_input);
  EXPECT_EQ(launcher_.lan->addr, ":7901");
  EXPECT_FALSE(launcher_.relay);
  EXPECT_EQ(lock_free, true) << "the LAN server must run without holding the configuration lock";
}

TEST_F(AgentTest, LanServerRunsWithoutTheConfigurationLock) {
  // Subclasses the recorder to try opening the configuration while the LAN target runs. Unlike the
  // previous test, it passes no -server.
  struct LockProbe : RecordingLauncher {
    std::string path;
    bool could_open = false;
    Result<void> RunLan(const host::LanOptions& o) override {
      could_open = localconfig::Open(path).has_value();
      return RecordingLauncher::RunLan(o);
    }
  } probe;
  probe.path = ConfigPath();
  std::vector<std::string> args = {"qvagent", "-lan", "-headless"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_EQ(Main(3, argv.data(), probe), 0);
  EXPECT_TRUE(probe.could_open);
}

TEST_F(AgentTest, ClampsResolvedValues) {
  struct Case {
    std::vector<std::string> args;
    int fps, quality, max_width, max_kbps;
  } cases[] = {
      {{}, 15, 60, 1600, 3000},
      {{"-quality", "0"}, 15, 65, 1600, 3000},
      {{"-max-width", "100"}, 15, 60, 320, 3000},
      {{"-max-width", "20000"}, 15, 60, 16384, 3000},
      {{"-fps", "200"}, 60, 60, 1600, 3000},
      {{"-fps", "-5", "-max-width", "0"}, 15, 60, 1600, 3000},
      {{"-max-kbps", "5000000"}, 15, 60, 1600, 1000000},
      {{"-quality", "101", "-max-kbps", "0"}, 15, 100, 1600, 3000},
  };
  for (const auto& c : cases) {
    // Deleting the data first keeps one case's saved profile from becoming the next case's
    // starting values.
    fs::remove_all(dir_.path() / "local");
    auto args = c.args;
    args.insert(args.begin(), "-headless");
    ASSERT_EQ(RunMain(args), 0);
    ASSERT_TRUE(launcher_.relay);
    EXPECT_EQ(launcher_.relay->stream.fps, c.fps) << args[1];
    EXPECT_EQ(launcher_.relay->stream.jpeg_quality, c.quality) << args[1];
    EXPECT_EQ(launcher_.relay->stream.max_width, c.max_width) << args[1];
    EXPECT_EQ(launcher_.relay->stream.max_kbps, c.max_kbps) << args[1];
    auto saved = LoadConfig().profiles.at(DefaultServerURL());
    EXPECT_EQ(saved.fps, c.fps);
    EXPECT_EQ(saved.quality, c.quality);
    EXPECT_EQ(saved.max_width, c.max_width);
    EXPECT_EQ(saved.max_kbps, c.max_kbps);
  }
}

TEST_F(AgentTest, ExplicitFlagsWinOverSavedProfile) {
  const std::string key = "https://relay.lan";
  SaveProfile(
      key, {.device_id = "111", .name = "desk", .fps = 30, .quality = 80, .view_only = true, .relay_only = true}, key);

  // With no flags, the saved profile supplies every value. view_only true means no input, and
  // relay_only true disables peer-to-peer.
  ASSERT_EQ(RunMain({"-headless"}), 0);
  EXPECT_EQ(launcher_.relay->stream.fps, 30);
  EXPECT_EQ(launcher_.relay->stream.jpeg_quality, 80);
  EXPECT_EQ(launcher_.relay->device_id, "111");
  EXPECT_EQ(launcher_.relay->name, "desk");
  EXPECT_FALSE(launcher_.relay->allow_input);
  EXPECT_TRUE(launcher_.relay->disable_p2p);

  // Explicit flags, including explicit false, override the profile and are saved back, except
  // relay_only.
  ASSERT_EQ(RunMain({"-headless", "-fps", "15", "-id", "222", "-view-only=false", "-relay-only=false"}), 0);
  EXPECT_EQ(launcher_.relay->stream.fps, 15);
  EXPECT_EQ(launcher_.relay->device_id, "222");
  EXPECT_TRUE(launcher_.relay->allow_input);
  EXPECT_FALSE(launcher_.relay->disable_p2p);
  auto saved = LoadConfig().profiles.at(key);
  EXPECT_EQ(saved.fps, 15);
  EXPECT_EQ(saved.device_id, "222");
  EXPECT_FALSE(saved.view_only);
  // The relay-only flag holds for this run only.
  EXPECT_TRUE(saved.relay_only);
}

TEST_F(AgentTest, PasswordIsSealedClearedOrOpened) {
  const std::string key = DefaultServerURL();
  // The password is saved only in sealed form. The test unseals it and checks that the config file
  // has no plain copy.
  ASSERT_EQ(RunMain({"-headless", "-password", "24681357"}), 0);
  EXPECT_EQ(launcher_.relay->password, "24681357");
  auto sealed = LoadConfig().profiles.at(key).password_protected;
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(localconfig::Unprotect(sealed).value(), "24681357");
  std::ifstream in(ConfigPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("24681357"), std::string::npos);

  // A later run without -password unseals the saved one.
  ASSERT_EQ(RunMain({"-headless"}), 0);
  EXPECT_EQ(launcher_.relay->password, "24681357");

  // An explicit empty -password clears both the run's password and the saved seal.
  ASSERT_EQ(RunMain({"-headless", "-password", ""}), 0);
  EXPECT_EQ(launcher_.relay->password, "");
  EXPECT_EQ(LoadConfig().profiles.at(key).password_protected, "");
}

TEST_F(AgentTest, BrokenSavedSecretsStopTheRun) {
  const std::string key = DefaultServerURL();
  // A seal that cannot be opened stops a headless run with exit 1 before the relay starts.
  SaveProfile(key, {.password_protected = "bm10NOYzUlusGy=="});
  EXPECT_EQ(RunMain({"-headless"}), 1);
  EXPECT_FALSE(launcher_.relay);
  ASSERT_FALSE(log_lines_.empty());
  EXPECT_NE(log_lines_.back().find("qvagent saved password cannot be opened: credential protection failed: "),
            std::string::npos)
      << log_lines_.back();

  // A broken saved login in window mode is shown to the user rather than failing the exit status.
  SaveProfile(key, {.account_protected = "***"});
  EXPECT_EQ(RunMain({"-fps", "15"}), 0);
  ASSERT_FALSE(launcher_.shown.empty());
  EXPECT_EQ(launcher_.shown.back(), "cannot open saved login session: invalid DPAPI credential");
}

TEST_F(AgentTest, OpenErrorsNameThePath) {
  // Holding the store open keeps its lock, so Main cannot lock the file. It exits 1 with a message
  // naming the path.
  auto held = localconfig::Open(ConfigPath());
  ASSERT_TRUE(held);
  EXPECT_EQ(RunMain({"-headless"}), 1);
  ASSERT_FALSE(log_lines_.empty());
  EXPECT_NE(log_lines_.back().find("qvagent open " + ConfigPath() +
                                   ": configuration is in use by another agent or cannot be locked: "),
            std::string::npos)
      << log_lines_.back();
}

TEST_F(AgentTest, WindowLaunchLogsToFileAndFillsConfig) {
  const std::string key = "https://relay.lan";
  auto token = localconfig::Protect("session-token");
  ASSERT_TRUE(token);
  SaveProfile(key, {.default_mode = "smooth", .account_protected = *token, .recent = {"9", "8"}}, key);
  log::SetOutput(stderr);  // the launch must redirect it to the file itself
  // A window launch writes its log to the file. The password passed on the command line must not
  // appear there.
  ASSERT_EQ(RunMain({"-password", "13572468", "-max-width", "1000"}), 0);
  ASSERT_TRUE(launcher_.window);
  const auto& c = *launcher_.window;
  EXPECT_EQ(c.settings.mode, "smooth");
  EXPECT_EQ(c.settings.max_width, 1000);
  EXPECT_EQ(c.account_token, "session-token");
  EXPECT_EQ(c.recent, (std::vector<std::string>{"9", "8"}));
  EXPECT_EQ(c.config_dir, (dir_.path() / "local/quvela").string());
  EXPECT_FALSE(c.settings.autostart);

  std::ifstream in(LogPath());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("qvagent relay 模式，连接 https://relay.lan\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("13572468"), std::string::npos);
  // The log file may be read and written only by its owner (mode 0600).
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The window hook calls each save callback while the window "runs". The test then checks that all
// of them reached the saved profile, with secrets sealed.
TEST_F(AgentTest, CallbacksEditAndSaveTheProfile) {
  const std::string key = DefaultServerURL();
  SaveProfile(key, {.device_id = "111", .quality = 70});
  launcher_.window_hook = [&](const WindowConfig& c) -> Result<void> {
    auto& persist = launcher_.relay->persist_id;
    EXPECT_TRUE(persist("222", "secret-of-222"));
    EXPECT_TRUE(c.save_recent({"5", "6"}));
    EXPECT_TRUE(c.save_account("tok"));
    Settings s{.theme = "dark",
               .mode = "detail",
               .fps = 20,
               .max_width = 1280,
               .max_kbps = 800,
               .relay_only = true,
               .view_only = true,
               .autostart = true};
    EXPECT_TRUE(c.save_settings(s));
    EXPECT_TRUE(localconfig::Autostart());

    // A failing autostart change fails the whole save and changes nothing.
    fs::remove_all(dir_.path() / "xdg");
    fs::create_directories(dir_.path() / "xdg");
    std::ofstream(dir_.path() / "xdg/autostart") << "not a folder";
    s.theme = "light";
    EXPECT_FALSE(c.save_settings(s));
    return {};
  };
  ASSERT_EQ(RunMain({"-fps", "15"}), 0);
  auto config = LoadConfig();
  auto p = config.profiles.at(key);
  EXPECT_EQ(p.device_id, "222");
  // The device secret is sealed like the other secrets, never in the clear.
  EXPECT_EQ(localconfig::Unprotect(p.device_secret_protected).value(), "secret-of-222");
  std::ifstream file(ConfigPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}).find("secret-of-222"), std::string::npos);
  EXPECT_EQ(p.recent, (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(localconfig::Unprotect(p.account_protected).value(), "tok");
  EXPECT_EQ(p.default_mode, "detail");
  EXPECT_EQ(p.fps, 20);
  EXPECT_EQ(p.max_width, 1280);
  EXPECT_EQ(p.max_kbps, 800);
  EXPECT_TRUE(p.relay_only);
  EXPECT_TRUE(p.view_only);
  // Settings has no quality field, so the profile's 70 survives the settings save.
  EXPECT_EQ(p.quality, 70);
  EXPECT_EQ(config.theme, "dark");
  std::ifstream in(LogPath());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // persist_id with a new ID logs the old and new device IDs.
  EXPECT_NE(log.find("qvagent relay: 服务器重新分配设备 ID 111 -> 222\n"), std::string::npos) << log;
}

TEST_F(AgentTest, SaveAccountWithEmptyTokenClearsIt) {
  SaveProfile(DefaultServerURL(), {.account_protected = localconfig::Protect("tok").value()});
  // An empty token clears the saved login rather than sealing an empty string.
  launcher_.window_hook = [](const WindowConfig& c) { return c.save_account(""); };
  ASSERT_EQ(RunMain({"-fps", "15"}), 0);
  EXPECT_EQ(LoadConfig().profiles.at(DefaultServerURL()).account_protected, "");
}

TEST_F(AgentTest, ExitStatusFollowsTheMode) {
  // A headless relay failure exits 1. A window failure is shown and exits 0, unless it wraps
  // kErrModeUnavailable, which exits 1.
  launcher_.relay_hook = [](const RelayHostOptions&) -> Result<void> { return Fail("relay: boom"); };
  EXPECT_EQ(RunMain({"-headless"}), 1);
  launcher_.window_hook = [](const WindowConfig&) -> Result<void> { return Fail("boom"); };
  EXPECT_EQ(RunMain({"-fps", "15"}), 0);
  EXPECT_EQ(launcher_.shown.back(), "boom");
  launcher_.window_hook = [](const WindowConfig&) -> Result<void> {
    return Fail(Error::Wrap("window mode", kErrModeUnavailable));
  };
  EXPECT_EQ(RunMain({"-fps", "15"}), 1);
}

TEST_F(AgentTest, MalformedCommandLineExitsTwo) {
  // EXPECT_EXIT runs Main in a child process. A bad flag value exits 2 with the usage text, and -h
  // exits 0 after printing the flag list.
  EXPECT_EXIT(RunMain({"-fps", "many"}), ::testing::ExitedWithCode(2),
              "invalid value \"many\" for flag -fps: parse error\nUsage of qvagent:");
  EXPECT_EXIT(RunMain({"-h"}), ::testing::ExitedWithCode(0), "-preview-dir string");
}

}  // namespace
}  // namespace qv::app
