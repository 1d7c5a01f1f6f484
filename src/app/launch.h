#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "signal/server.h"

namespace qv::app {

// What the relay host receives (headless, or inside the window application).
struct RelayHostOptions {
  std::string ServerURL;  // the server key
  std::string DeviceID;
  std::string Password;  // plain; never logged
  std::string Name;
  int FPS = 0;
  int JPEGQuality = 0;
  int MaxWidth = 0;
  int MaxKbps = 0;
  bool AllowInput = false;
  bool DisableP2P = false;
  // Saves a device ID the service assigned.
  std::function<Result<void>(const std::string& id)> PersistID;
};

// Saved interface and hosting preferences of the window application.
struct Settings {
  std::string Theme;
  std::string Mode;
  int FPS = 0;
  int MaxWidth = 0;
  int MaxKbps = 0;
  bool RelayOnly = false;
  bool ViewOnly = false;
  bool Autostart = false;
};

struct WindowConfig {
  app::Settings Settings;
  std::string AccountToken;  // already unprotected
  std::vector<std::string> Recent;
  std::string ConfigDir;
  std::function<Result<void>(const app::Settings&)> SaveSettings;
  std::function<Result<void>(const std::string& token)> SaveAccount;
  std::function<Result<void>(const std::vector<std::string>&)> SaveRecent;
};

struct UpdateRequest {
  std::string ExecutablePath;
  std::string ExpectedSHA256;
  int WaitPID = 0;
};

// The modes the entry point can hand control to. The program uses the real
// targets; tests substitute a recorder to inspect what each one receives.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<void> RunUpdate(const UpdateRequest& request) = 0;
  virtual Result<void> RenderPreviews(const std::string& dir) = 0;
  // True when a running instance's main window was found and brought to the front.
  virtual bool ActivateExisting() = 0;
  // Tells the user about an error when there is no console to read.
  virtual void ShowError(const Error& err) = 0;
  virtual Result<void> RunRelayHost(const RelayHostOptions& options) = 0;
  virtual Result<void> RunWindow(const RelayHostOptions& options, const WindowConfig& config) = 0;
  // The LAN server, with the flags as given (unclamped).
  virtual Result<void> RunLan(const signal::Options& options) = 0;
};

// Errors of launch targets that this build does not have yet Is() this.
inline const Error kErrModeUnavailable = Error::New("not available in this build");

}  // namespace qv::app
