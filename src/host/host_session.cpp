/*
 * Runs one connection to the service. The constructor wires the event sink, the viewer sender and
 * the viewer session to the connection through callbacks on this object. Run starts the read pump,
 * the state machine and the pinger, streams on the calling thread, then takes everything down.
 * Events go from the read pump through Emit and events_ to viewer_.Run; commands go from the
 * viewer through SendCommand and commands_ to the stream loop.
 */
#include "host/host_session.h"

#include "base/encoding.h"
#include "base/log.h"
#include "protocol/relay_messages.h"

namespace qv::host {

HostSession::HostSession(const RelayOptions& opt, const RelayEnvironment& env, AccessGuard& guard,
                         std::shared_ptr<net::Connection> conn, bool session_frames, const Context& ctx,
                         Context::CancelFunc cancel)
    : opt_(opt),
      env_(env),
      conn_(std::move(conn)),
      ctx_(ctx),
      cancel_(std::move(cancel)),
      done_(Context::WithCancel(Context::Background())),
      sink_(std::make_shared<EventSink>([this](Event ev) { Emit(std::move(ev)); })),
      to_viewer_(
          sender_, session_frames, [this](std::string_view text) { return conn_->SendText(text); },
          [this](std::span<const uint8_t> b) { return conn_->SendBinary(b); }, sink_),
      viewer_(opt, env, guard,
              ViewerLink{
                  .send_text = [this](std::string_view text) { return SendText(text); },
                  .send_service_text = [this](std::string_view text) { return conn_->SendText(text); },
                  .send_command = [this](stream::Command cmd) { return SendCommand(std::move(cmd)); },
                  .close_connection = [this] { conn_->Close(); },
                  .sink = sink_,
              },
              sender_, ctx_) {}

HostSession::~HostSession() {
  // Peers may outlive the session; their late callbacks go nowhere.
  sink_->Disarm();
  // Repeats Run's shutdown, so a session whose Run never ran still closes its connection and ends
  // its context.
  conn_->Close();
  cancel_();
}

Result<void> HostSession::Run() {
  reader_ = std::jthread([this] { ReadPump(); });
  machine_ = std::jthread([this] {
    viewer_.Run(events_);
    // Ending done_ stops the stream loop, which runs on done_.first, and the pinger.
    done_.second();
  });
  pinger_ = std::jthread([this] { Ping(); });

  auto streamed = stream::Run(
      done_.first, commands_, opt_.stream, [this](std::string_view text) { return SendText(text); },
      [this](std::span<const uint8_t> frame) { return to_viewer_.Send(frame); }, {.capturer = env_.capturer});

  // The closed connection stops the read pump, the cancelled context the
  // state machine, whose end stops the pinger.
  conn_->Close();
  cancel_();
  machine_.join();
  reader_.join();
  pinger_.join();
  sink_->Disarm();
  // A stream error wins, then the read pump's error; otherwise the session ended without one.
  if (!streamed) return streamed;
  std::lock_guard lock(read_error_mu_);
  if (read_error_) return Fail(*read_error_);
  return Fail("session ended");
}

void HostSession::ReadPump() {
  for (;;) {
    auto message = conn_->Read();
    if (!message) {
      {
        std::lock_guard lock(read_error_mu_);
        // Stored before the event is sent, so Run can report why reading stopped.
        read_error_ = message.error();
      }
      Emit(ConnectionClosed{message.error()});
      return;
    }
    if (message->kind == net::MessageKind::kText) {
      Emit(RelayText{std::move(message->data)});
    } else {
      Emit(RelayBinary{std::move(message->data)});
    }
  }
}

void HostSession::Ping() {
  // WaitFor returns true once done_ has ended. A failed ping closes the connection, which ends the
  // read pump.
  while (!done_.first.WaitFor(protocol::kPingInterval)) {
    if (auto r = conn_->Ping(); !r) {
      conn_->Close();
      return;
    }
  }
}

void HostSession::Emit(Event ev) {
  if (done_.first.Done()) return;
  // Once done_ has ended a full queue only means nobody is reading, so the event is dropped rather
  // than closing the connection.
  if (events_.TryPush(std::move(ev)) || done_.first.Done()) return;
  // A state machine this far behind cannot keep up with the viewer.
  log::Line("relay: event queue full");
  conn_->Close();
}

bool HostSession::SendCommand(stream::Command cmd) {
  // Returns false to the viewer session on a full queue, and closes the connection unless the
  // session is already ending.
  if (commands_.TryPush(std::move(cmd))) return true;
  if (done_.first.Done()) return false;
  log::Line("relay: stream command queue full");
  conn_->Close();
  return false;
}

Result<void> HostSession::SendText(std::string_view text) { return to_viewer_.SendText(text); }

}  // namespace qv::host
