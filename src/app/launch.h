#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/model/commands.h"
#include "host/lan_server.h"
#include "host/relay_host.h"
#include "stream/encoder.h"

namespace qv::app {

// What the relay host receives (headless, or inside the window
// application): the options as resolved from flags and configuration; the
// launch target adds its context and callbacks.
using RelayHostOptions = host::RelayOptions;

// The window application's preferences and configuration.
using Settings = desktop::Settings;
using WindowConfig = desktop::Config;

struct UpdateRequest {
  std::string executable_path;
  std::string expected_sha256;
  int wait_pid = 0;
};

// A console check for a newer release, which installs it when there is one.
struct UpdateCheck {
  std::string server_url;
  std::string download_dir;  // the "updates" folder of the configuration folder
};

// The modes the entry point can hand control to. The program uses the real
// targets; tests substitute a recorder to inspect what each one receives.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<void> RunUpdate(const UpdateRequest& request) = 0;
  virtual Result<void> CheckForUpdate(const UpdateCheck& check) = 0;
  virtual Result<void> RenderPreviews(const std::string& dir) = 0;
  // True when a running instance's main window was found and brought to the front.
  virtual bool ActivateExisting() = 0;
  // Tells the user about an error when there is no console to read.
  virtual void ShowError(const Error& err) = 0;
  virtual Result<void> RunRelayHost(const RelayHostOptions& options) = 0;
  virtual Result<void> RunWindow(const RelayHostOptions& options, const WindowConfig& config) = 0;
  // The LAN server, with the flags as given (unclamped).
  virtual Result<void> RunLan(const host::LanOptions& options) = 0;
};

// Errors of launch targets that this build does not have yet Is() this.
inline const Error kErrModeUnavailable = Error::Sentinel("not available in this build");

}  // namespace qv::app
