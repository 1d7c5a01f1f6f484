/*
 * SystemLauncher gives each Launcher mode its real target on this system. Relay hosting, headless
 * or inside the window, goes through RunHost, which uses the peer factory that DirectPeers picks
 * from the environment. Console modes (update check, headless relay, LAN) run under an
 * InterruptContext whose context is passed down to the work. Errors always go to standard error,
 * and also to a warning box when a display is set.
 */
#include "app/system_launcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/version.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "desktop/qt/application.h"
#include "desktop/qt/previews.h"
#include "desktop/qt/single_instance.h"
#include "desktop/qt/update_window.h"
#include "host/lan_server.h"
#include "peertransport/webrtc_peer.h"
#include "host/relay_host.h"
#include "updater/apply.h"
#include "updater/updater.h"

namespace qv::app {
namespace {

// Direct-route peers on the WebRTC stack. QV_PEER_LOOPBACK=1, which only
// tests on one machine set, keeps them on loopback with no STUN server.
peertransport::Factory DirectPeers() {
  const char* v = std::getenv("QV_PEER_LOOPBACK");
  // Only the exact value "1" selects loopback peers; any other value, or none, gives NewPeer.
  if (v && std::string_view(v) == "1") return peertransport::LoopbackPeers();
  return peertransport::NewPeer;
}

// Shared by the headless relay and the window application, so both get the same peer factory.
Result<void> RunHost(const host::RelayOptions& options) {
  host::RelayEnvironment env;
  env.peers = DirectPeers();
  return host::RunRelayHost(options, env);
}

}  // namespace

// The progress window while the update is applied; standard error carries
// the same news for installs started from a console.
Result<void> SystemLauncher::RunUpdate(const UpdateRequest& request) {
  log::Line("正在更新 quvela，请稍候…");
  // The apply runs as the update window's task; the new process's ID is only logged.
  return desktop::RunUpdateWindow([&]() -> Result<void> {
    auto pid = updater::Apply(request.executable_path, request.expected_sha256, request.wait_pid);
    if (!pid) return Fail(pid.error());
    log::Printf("更新完成，新版本已启动（进程 {}）", *pid);
    return {};
  });
}

Result<void> SystemLauncher::CheckForUpdate(const UpdateCheck& check) {
  InterruptContext interrupt;
  const protocol::Platform platform = protocol::Platform::Current();
  // The same interrupt context bounds both the check and the download below.
  auto release = updater::Check(interrupt.ctx(), check.server_url, platform);
  if (!release) return Fail(release.error());
  log::Printf("更新服务上的版本：{}（{}）", release->version, release->published);
  for (const auto& note : release->notes) log::Printf("  {}", note);
  // When the release is not newer, the call returns success without downloading.
  if (!updater::Newer(release->version, Version())) {
    log::Printf("已是最新版本：{}", Version());
    return {};
  }
  log::Printf("正在下载新版本 {}", release->version);
  auto downloaded = updater::Download(interrupt.ctx(), check.server_url, platform, check.download_dir, *release,
                                      {.progress = [](int percent) { log::Printf("下载进度 {}%", percent); },
                                       .running_version = std::string(Version())});
  if (!downloaded) return Fail(downloaded.error());
  auto self = updater::RunningExecutable();
  if (!self) return Fail(self.error());
  // The expected checksum comes from the release's asset entry for this platform; this process's
  // ID goes to the installer along with it.
  auto installer = updater::LaunchInstaller(*downloaded, *self, release->assets.at(platform.Key()).sha256, ::getpid());
  if (!installer) return Fail(installer.error());
  log::Printf("安装程序已启动（进程 {}），本程序退出以便替换", *installer);
  return {};
}

Result<void> SystemLauncher::RenderPreviews(const std::string& dir) {
  return desktop::RenderPreviews(dir, desktop::CurrentShellInfo(std::string(Version())));
}

bool SystemLauncher::ActivateExisting() { return desktop::ActivateExisting(); }

// Standard error always; a warning box too when there is a display to show it on.
void SystemLauncher::ShowError(const Error& err) {
  std::fprintf(stderr, "quvela: %s\n", err.message().c_str());
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY means only standard error gets the message.
  if (display != nullptr && display[0] != '\0') desktop::ShowError(err.message());
}

Result<void> SystemLauncher::RunRelayHost(const RelayHostOptions& options) {
  InterruptContext interrupt;
  // A copy, so the caller's options stay unchanged while the interrupt context is added.
  host::RelayOptions opt = options;
  opt.context = interrupt.ctx();
  return RunHost(opt);
}

Result<void> SystemLauncher::RunWindow(const RelayHostOptions& options, const WindowConfig& config) {
  // The window application receives RunHost to start the host itself, and DirectPeers for its
  // viewer connections.
  return desktop::Run(
      options, config,
      {.run_host = RunHost, .info = desktop::CurrentShellInfo(std::string(Version())), .viewer_peers = DirectPeers()});
}

Result<void> SystemLauncher::RunLan(const host::LanOptions& options) {
  InterruptContext interrupt;
  host::LanServer server(options);
  // Serves until Run returns, which it does under the interrupt context.
  return server.Run(interrupt.ctx());
}

}  // namespace qv::app
