/*
 * Turns a clicked element ID into its action. Run tests the ID against single IDs and against
 * contiguous ID ranges, and indexes each range from its base ID into a local table. Most branches
 * change state held by shell_ and then call window_.Refresh so the window redraws. Hosting changes
 * go to hosting_, and account, device and update work goes to tasks_. An ID that matches nothing
 * returns false, so the caller can handle it.
 */
#include "desktop/model/commands.h"

namespace qv::desktop {
namespace {

// Each table is indexed by an ID's offset from its base element, so the entry order must match the
// element order; Run hard-codes the range sizes 3, 3, 3 and 4 to match these tables.
constexpr const char* kThemes[] = {"system", "light", "dark"};
constexpr const char* kModes[] = {"detail", "balanced", "smooth"};
// For example, the ID e::kFps + 1 selects 30.
constexpr int kFps[] = {15, 30, 60};
constexpr int kKbps[] = {1500, 3000, 6000, 10000};

}  // namespace

bool Commands::Run(unsigned id) {
  namespace e = element;
  Settings& s = shell_.settings;
  // This relies on the four navigation IDs being contiguous and in the order of `pages`; for
  // example, kNavAssist + 2 opens "settings".
  if (id >= e::kNavAssist && id <= e::kNavAccount) {
    const char* pages[] = {"assist", "devices", "settings", "account"};
    Navigate(pages[id - e::kNavAssist]);
  } else if (id == e::kDevicesSignIn) {
    Navigate("account");
  } else if (id == e::kMenu) {
    shell_.menu = !shell_.menu;
    window_.Refresh();
  } else if (id == e::kMinimise) {
    window_.Minimise();
  } else if (id == e::kMaximise) {
    window_.ToggleMaximised();
  } else if (id == e::kClose) {
    window_.Close();
  } else if (id == e::kHosting) {
    // The shown switch flips first, and hosting_ then queues a restart or stop, which can wait
    // while the hosting request queue is full.
    shell_.hosting = !shell_.hosting;
    hosting_.SetHosting(shell_.hosting);
    window_.Refresh();
  } else if (id == e::kCopyId || id == e::kCopyPassword) {
    // The copied text comes from the host's current snapshot, not from the shell.
    HostingView view = hosting_.View();
    window_.CopyText(id == e::kCopyId ? view.device_id : view.password);
    shell_.Update([&](SharedState& st) { st.message = id == e::kCopyId ? "设备 ID 已复制" : "访问密码已复制"; });
    window_.Refresh();
  } else if (id == e::kReveal) {
    shell_.reveal = !shell_.reveal;
    window_.Refresh();
  } else if (id >= e::kDeviceRow && id < e::kDeviceRow + kDeviceRows) {
    auto devices = shell_.DisplayDevices(hosting_.View().device_id);
    std::size_t row = id - e::kDeviceRow;
    // Rows past the shown list, and rows whose ID is empty, do nothing; otherwise the ID fills the
    // target field and focus moves to the password field.
    if (row < devices.size() && !devices[row].id.empty()) {
      Navigate("assist");
      window_.SetEditText(e::kTargetId, devices[row].id);
      window_.Focus(e::kTargetPassword);
    }
  } else if (id >= e::kTheme && id < e::kTheme + 3) {
    // The system preference is passed along so that "system" resolves to light or dark.
    shell_.SetTheme(kThemes[id - e::kTheme], shell_.system_prefers_light);
    window_.Refresh();
  } else if (id >= e::kMode && id < e::kMode + 3) {
    s.mode = kModes[id - e::kMode];
    window_.Refresh();
  } else if (id >= e::kFps && id < e::kFps + 3) {
    s.fps = kFps[id - e::kFps];
    window_.Refresh();
  } else if (id >= e::kKbps && id < e::kKbps + 4) {
    s.max_kbps = kKbps[id - e::kKbps];
    window_.Refresh();
  } else if (id == e::kPreferDirect || id == e::kViewOnly || id == e::kAutostart || id == e::kSyncClipboard) {
    // Flipping only changes shell_.settings; nothing is saved or handed to the host until the save
    // command runs.
    bool& flag = id == e::kPreferDirect ? s.relay_only
                 : id == e::kViewOnly   ? s.view_only
                 : id == e::kAutostart  ? s.autostart
                                        : s.clipboard;
    flag = !flag;
    window_.Refresh();
  } else if (id == e::kSignIn) {
    tasks_.SignIn(window_.EditText(e::kPhone), window_.EditText(e::kCode));
  } else if (id == e::kSendCode) {
    tasks_.SendCode(window_.EditText(e::kPhone));
  } else if (id == e::kGoogle) {
    tasks_.Google();
  } else if (id == e::kSignOut) {
    tasks_.SignOut();
  } else if (id == e::kCancelTask) {
    tasks_.Cancel();
  } else if (id == e::kRefreshDevices) {
    tasks_.LoadDevices();
  } else if (id == e::kCheckUpdate || id == e::kMenuCheckUpdate) {
    // The page changes first so the update page is shown while the check runs.
    Navigate("update");
    tasks_.CheckUpdate();
  } else if (id == e::kDownload) {
    DownloadOrInstall();
  } else if (id == e::kSave) {
    SaveAndApply();
  } else if (id == e::kTrustedDevices) {
    Navigate("trusted");
  } else if (id >= e::kTrustedRow && id < e::kTrustedRow + kTrustedRows) {
    RemoveTrusted(id - e::kTrustedRow);
  } else if (id == e::kOpenConfigDir) {
    (void)window_.Open(config_.config_dir);  // a failure is not worth a dialog
  } else {
    // Unknown IDs are left to the caller.
    return false;
  }
  return true;
}

void Commands::Navigate(const std::string& page) {
  // When the shell reports that the new page needs the device list, it is reloaded.
  if (shell_.Navigate(page, hosting_.View())) tasks_.LoadDevices();
  window_.Refresh();
}

void Commands::RemoveTrusted(std::size_t row) {
  // The trusted list is copied under the shell's update, and `row` indexes that copy.
  auto trusted = shell_.Update([](SharedState& s) { return s.trusted; });
  const auto& store = hosting_.Template().trusted;
  // An out-of-range row or a missing store is ignored.
  if (row >= trusted.size() || !store) return;
  // The store tells the window of the change, which refreshes the list.
  if (auto removed = store->Remove(trusted[row].id); !removed) {
    window_.Warn("移除失败：" + removed.error().message());
  }
}

void Commands::DownloadOrInstall() {
  // The download path and the release are read in one update so that they agree.
  auto [download, release] = shell_.Update([](SharedState& s) { return std::make_pair(s.download, s.release); });
  if (!release) return;
  // An empty download path means nothing has been downloaded yet, so the first click downloads and
  // a later click installs.
  if (download.empty()) {
    tasks_.Download(*release);
    return;
  }
  if (auto r = tasks_.Install(download, *release); !r) {
    window_.Warn(r.error().message());
    return;
  }
  window_.Close();  // the installer replaces the program once it has ended
}

void Commands::SaveAndApply() {
  // When save_settings is empty, settings are applied without being saved; a failed save stops
  // before anything is applied.
  if (config_.save_settings) {
    if (auto r = config_.save_settings(shell_.settings); !r) {
      window_.Warn(r.error().message());
      return;
    }
  }
  // The current switch state is passed, so a paused host stays paused.
  hosting_.ApplySettings(shell_.settings, shell_.hosting);
  shell_.Update([](SharedState& st) { st.message = "设置已保存并应用"; });
  window_.Refresh();
}

}  // namespace qv::desktop
