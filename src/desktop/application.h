#pragma once

#include <string>

#include "base/error.h"
#include "desktop/commands.h"
#include "desktop/hosting.h"
#include "desktop/shell.h"
#include "relayclient/client.h"

namespace qv::desktop {

struct Environment {
  // Runs the relay host for this computer (in the program, relayclient::Run
  // with the direct route).
  HostingLoop::HostRunner run_host;
  ShellInfo info;
};

// The window application: opens the main window with its tray icon, keeps
// this computer hosted with `options` and runs the window loop on the
// calling thread until the main window is closed and shutdown finished.
Result<void> Run(relayclient::Options options, Config config, Environment env);

// This program's version, platform, host name and test code.
ShellInfo CurrentShellInfo(std::string version);

// A warning box captioned "quvela", for errors before any window exists.
void ShowError(const std::string& text);

}  // namespace qv::desktop
