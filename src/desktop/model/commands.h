#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/model/hosting.h"
#include "desktop/model/shell.h"
#include "desktop/model/tasks.h"
#include "viewer/session.h"

namespace qv::desktop {

// What the shell's commands ask of the window; the program's main window
// implements it, tests record the calls.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void Minimise() = 0;
  virtual void ToggleMaximised() = 0;
  virtual void Close() = 0;
  virtual void CopyText(const std::string& text) = 0;
  // Opens a folder or URL with the desktop's default handler.
  virtual Result<void> Open(const std::string& target) = 0;
  virtual void Warn(const std::string& text) = 0;
  virtual std::string EditText(unsigned id) = 0;
  virtual void SetEditText(unsigned id, const std::string& text) = 0;
  virtual void Focus(unsigned id) = 0;
  // Refreshes the shell and shows its new state.
  virtual void Refresh() = 0;
};

// The configuration the window application works from.
struct Config {
  Settings settings;
  std::string account_token;  // already unprotected
  std::vector<std::string> recent;
  std::string config_dir;
  std::function<Result<void>(const Settings&)> save_settings;  // may be empty
  std::function<Result<void>(const std::string& token)> save_account;
  std::function<Result<void>(const std::vector<std::string>&)> save_recent;  // may be empty
  // The hosts that trust this computer, by device ID (already unprotected),
  // and how a new or forgotten one is kept (any thread; may be empty).
  std::map<std::string, viewer::Pairing> pairings;
  std::function<Result<void>(const std::string& device_id, const std::optional<viewer::Pairing>& pairing)> save_pairing;
};

// What the shell's elements do when clicked: navigation, the window
// buttons, the hosting switch, copy and reveal, the settings page, and the
// account and update work they hand to the background tasks.
class Commands {
 public:
  Commands(Shell& shell, HostingLoop& hosting, Tasks& tasks, WindowOps& window, const Config& config)
      : shell_(shell), hosting_(hosting), tasks_(tasks), window_(window), config_(config) {}

  // True when `id` is one of these commands (then it has run).
  bool Run(unsigned id);

 private:
  void Navigate(const std::string& page);
  void SaveAndApply();
  void DownloadOrInstall();
  void RemoveTrusted(std::size_t row);

  Shell& shell_;
  HostingLoop& hosting_;
  Tasks& tasks_;
  WindowOps& window_;
  const Config& config_;
};

}  // namespace qv::desktop
