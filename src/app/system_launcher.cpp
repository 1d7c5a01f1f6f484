#include "app/system_launcher.h"

#include <cstdio>
#include <thread>

#include "base/interrupt.h"
#include "lan/server.h"
#include "relayclient/client.h"

namespace qv::app {
namespace {

Error Unavailable(const char* mode) { return Error::Wrap(mode, kErrModeUnavailable); }

}  // namespace

Result<void> SystemLauncher::RunUpdate(const UpdateRequest&) { return Fail(Unavailable("update mode")); }

Result<void> SystemLauncher::RenderPreviews(const std::string&) { return Fail(Unavailable("preview mode")); }

// No window application exists in this build, so there is never one to raise.
bool SystemLauncher::ActivateExisting() { return false; }

void SystemLauncher::ShowError(const Error& err) { std::fprintf(stderr, "quvela: %s\n", err.message().c_str()); }

Result<void> SystemLauncher::RunRelayHost(const RelayHostOptions& options) {
  InterruptContext interrupt;
  relayclient::Options opt;
  opt.server_url = options.server_url;
  opt.device_id = options.device_id;
  opt.password = options.password;
  opt.name = options.name;
  opt.stream = options.stream;
  opt.allow_input = options.allow_input;
  opt.disable_p2p = options.disable_p2p;
  opt.persist_id = options.persist_id;
  opt.context = interrupt.ctx();
  return relayclient::Run(std::move(opt));
}

Result<void> SystemLauncher::RunWindow(const RelayHostOptions&, const WindowConfig&) {
  return Fail(Unavailable("window mode"));
}

Result<void> SystemLauncher::RunLan(const lan::Options& options) {
  InterruptContext interrupt;
  lan::Server server(options);
  return server.Run(interrupt.ctx());
}

}  // namespace qv::app
