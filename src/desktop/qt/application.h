#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/model/commands.h"
#include "desktop/model/hosting.h"
#include "desktop/model/shell.h"
#include "desktop/model/tasks.h"
#include "peertransport/peer.h"
#include "host/relay_host.h"

class QSystemTrayIcon;
class QWidget;

namespace qv::desktop {
class ViewerWindow;
}

namespace qv::desktop {

struct Environment {
  // Runs the relay host for this computer (in the program, host::RunRelayHost
  // with the direct route).
  HostingLoop::HostRunner run_host;
  ShellInfo info;
  // Makes the direct route's peers for viewer windows; empty: relay only.
  peertransport::Factory viewer_peers;
  // The account and update services; empty: the program's, for the host
  // options' server.
  std::shared_ptr<AccountService> account;
  std::shared_ptr<UpdateService> updates;
  // Shows warnings instead of a message box (tests); empty: the box.
  std::function<void(const std::string&)> warn;
};

// The window application's parts, for Run and for tests that drive a real
// window: the main window, the shell, the hosting loop, the tray icon.
class WindowApp {
 public:
  // Needs the Qt application.
  WindowApp(host::RelayOptions options, Config config, Environment env);
  ~WindowApp();
  // Shows the main window and the tray icon and starts hosting.
  void Start();
  // After the window loop: stops hosting, waiting at most 5 s.
  Result<void> Stop();

  QWidget& window();
  Shell& shell();
  HostingView View() const;
  QSystemTrayIcon* tray();  // null without a tray on the desktop
  // Shows the current state (the window thread's refresh).
  void Refresh();
  // The open viewer window, or null.
  ViewerWindow* viewer();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The window application: opens the main window with its tray icon, keeps
// this computer hosted with `options` and runs the window loop on the
// calling thread until the main window is closed and shutdown finished.
Result<void> Run(host::RelayOptions options, Config config, Environment env);

// This program's version, platform, host name and test code.
ShellInfo CurrentShellInfo(std::string version);

// A warning box captioned "quvela", for errors before any window exists;
// nothing without a display.
void ShowError(const std::string& text);

}  // namespace qv::desktop
