#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "host/access_guard.h"
#include "host/relay_events.h"
#include "host/relay_host.h"
#include "host/viewer_sender.h"
#include "host/viewer_session.h"
#include "net/websocket.h"
#include "stream/run.h"

namespace qv::host {

// One registered connection to the service, from the registration reply to
// its clean-up: a read pump, a pinger and the viewer state machine on
// threads of their own, and the stream loop on the calling thread. Whatever
// ends first brings the others down.
class HostSession {
 public:
  // `ctx` is the session's own context and `cancel` ends it; ending it closes
  // `conn` (the caller watches for that).
  // `guard` limits password guessing across all of the host's sessions.
  HostSession(const RelayOptions& opt, const RelayEnvironment& env, AccessGuard& guard,
              std::shared_ptr<net::Connection> conn, bool session_frames, const Context& ctx,
              Context::CancelFunc cancel);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Streams until the session ends; returns why it ended.
  Result<void> Run();

 private:
  void ReadPump();
  void Ping();
  void Emit(Event ev);
  bool SendCommand(stream::Command cmd);
  Result<void> SendText(std::string_view text);

  const RelayOptions& opt_;
  const RelayEnvironment& env_;
  std::shared_ptr<net::Connection> conn_;
  Context ctx_;
  Context::CancelFunc cancel_;
  // Ends when the state machine has finished; the stream loop, the pinger and
  // every producer of events and commands watch it.
  std::pair<Context, Context::CancelFunc> done_;
  stream::CommandQueue commands_{stream::kCommandQueueSize};
  EventQueue events_{kEventQueueSize};
  SenderState sender_;
  std::shared_ptr<EventSink> sink_;
  ViewerSender to_viewer_;
  std::mutex read_error_mu_;
  std::optional<Error> read_error_;
  ViewerSession viewer_;
  // Last, so they are joined before anything they use is destroyed.
  std::jthread pinger_;
  std::jthread machine_;
  std::jthread reader_;
};

}  // namespace qv::host
