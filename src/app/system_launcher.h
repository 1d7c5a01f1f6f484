/*
 * Declares SystemLauncher, a concrete Launcher that overrides eight of its entry points: running
 * and checking for updates, rendering previews, activating an existing instance, showing errors,
 * and relay host, window and LAN runs.
 */
#pragma once

#include "app/launch.h"

namespace qv::app {

// The launch targets of the program.
class SystemLauncher : public Launcher {
 public:
  Result<void> RunUpdate(const UpdateRequest& request) override;
  Result<void> CheckForUpdate(const UpdateCheck& check) override;
  Result<void> RenderPreviews(const std::string& dir) override;
  bool ActivateExisting() override;
  void ShowError(const Error& err) override;
  Result<void> RunRelayHost(const RelayHostOptions& options) override;
  Result<void> RunWindow(const RelayHostOptions& options, const WindowConfig& config) override;
  Result<void> RunLan(const host::LanOptions& options) override;
};

}  // namespace qv::app
