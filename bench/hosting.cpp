/*
 * Starts a private X display for benchmarks and runs a relay host on its own thread until it
 * reports a registration. Start gives the host a callback that records the id and password under a
 * shared mutex and fires a one-shot. The caller waits on that one-shot, bounded by a timeout
 * derived from the host's context. The destructor cancels that context and then joins the thread.
 */
#include "hosting.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/one_shot.h"

namespace qv::bench {

std::unique_ptr<test::Xvfb> StartDisplay(int width, int height) {
  auto xvfb = test::Xvfb::Start(width, height);
  if (!xvfb) {
    std::fprintf(stderr, "xvfb: %s\n", xvfb.error().message().c_str());
    std::exit(1);
  }
  // Overwrites any existing DISPLAY, so later X clients in this process connect to this server.
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  return std::move(*xvfb);
}

Result<std::unique_ptr<RelayHost>> RelayHost::Start(host::RelayOptions options, host::RelayEnvironment env,
                                                    std::chrono::seconds limit) {
  std::unique_ptr<RelayHost> host(new RelayHost());
  auto registered = std::make_shared<OneShot>();
  auto mu = std::make_shared<std::mutex>();
  RelayHost* self = host.get();
  options.context = host->ctx_.first;
  options.on_registered = [self, registered, mu](const std::string& id, const std::string& password) {
    {
      std::lock_guard lock(*mu);
      // Only the first registration is recorded; later ones fire again but keep the stored id and
      // password.
      if (!registered->Fired()) {
        self->device_id_ = id;
        self->password_ = password;
      }
    }
    registered->Fire();
  };
  host->thread_ =
      std::thread([options = std::move(options), env = std::move(env)] { (void)host::RunRelayHost(options, env); });
  auto [waiting, done] = Context::WithTimeout(host->ctx_.first, limit);
  const bool ok = registered->Wait(waiting);
  done();
  if (!ok) return Fail("the host did not register");
  // Taking the lock orders the callback's writes before the caller reads device_id and password.
  std::lock_guard lock(*mu);
  return host;
}

RelayHost::~RelayHost() {
  // Cancels the context that options.context carried to the host thread, before joining that
  // thread.
  ctx_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::bench
