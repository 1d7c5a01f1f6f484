#include "app/system_launcher.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "lan/server.h"
#include "relayclient/client.h"

namespace qv::app {
namespace {

Error Unavailable(const char* mode) { return Error::Wrap(mode, kErrModeUnavailable); }

// A context that ends on SIGINT or SIGTERM, so a console run stops in order:
// connections closed, capturer and held input released. Both signals must be
// blocked in every thread, which is why this runs before any other thread
// starts.
class InterruptContext {
 public:
  InterruptContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    waiter_ = std::thread([this, cancel = cancel] {
      int sig = 0;
      sigwait(&set_, &sig);
      cancel();
    });
  }
  ~InterruptContext() {
    // Wakes the waiter if no signal came; the mask keeps it from ending us.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  const Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  Context ctx_ = Context::Background();
  std::thread waiter_;
};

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
