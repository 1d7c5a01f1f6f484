#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "host/lan_channel.h"
#include "host/lan_server.h"
#include "host/remote_input.h"
#include "input/injector.h"
#include "stream/run.h"

namespace qv::host {

// One controlling browser from the accepted upgrade to its clean-up: the
// stream loop on the calling thread, a reader that routes the browser's
// messages, and a pinger that keeps a silent browser from holding the slot.
// Held input is released whichever way the session ends.
class BrowserSession {
 public:
  BrowserSession(std::unique_ptr<LanChannel> channel, const LanOptions& options, const LanEnvironment& env,
                 const Context& server_ctx);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Streams the screen until the browser leaves, the stream fails or the
  // server stops.
  void Run();

 private:
  void Read();
  void Ping(std::stop_token stop);
  // Thread-safe, as the connection's sends are: typing reports from its own thread.
  Result<void> SendInputError(const Error& err);

  std::unique_ptr<LanChannel> conn_;
  const LanOptions& opt_;
  const LanEnvironment& env_;
  // Ends the stream loop when the reader stops.
  std::pair<Context, Context::CancelFunc> stream_;
  stream::CommandQueue commands_{stream::kCommandQueueSize};
  std::unique_ptr<input::Injector> injector_;
  std::optional<host::RemoteInput> input_;
  std::mutex ping_mu_;
  std::condition_variable_any ping_wake_;
  // Last, so they are joined before anything they use is destroyed.
  std::jthread pinger_;
  std::jthread reader_;
};

}  // namespace qv::host
