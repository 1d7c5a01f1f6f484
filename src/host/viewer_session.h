#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_checker.h"
#include "clipboard/clipboard.h"
#include "host/access_guard.h"
#include "host/e2e_session.h"
#include "host/relay_events.h"
#include "host/relay_host.h"
#include "host/remote_input.h"
#include "host/viewer_sender.h"
#include "input/injector.h"
#include "peertransport/peer.h"
#include "protocol/relay_messages.h"
#include "protocol/viewer_requests.h"
#include "stream/command.h"

namespace qv::host {

// What the state machine uses of its host session.
struct ViewerLink {
  // Sends one JSON text message to the viewer through the service, sealed
  // once the viewer's end-to-end keys are confirmed.
  std::function<Result<void>(std::string_view text)> send_text;
  // Sends one JSON text message that the service itself reads (or, for the
  // handshake, forwards as it is).
  std::function<Result<void>(std::string_view text)> send_service_text;
  // Queues a command for the stream loop without waiting; false when it was
  // not delivered.
  std::function<bool(stream::Command)> send_command;
  // Closes the relay connection, which ends the host session.
  std::function<void()> close_connection;
  std::shared_ptr<EventSink> sink;
};

// The viewer side of one host session, on one thread: admits and drops the
// viewer sessions the service announces, settles the route frames travel on
// (relay, or direct over a peer the viewer offers), starts and stops the
// stream loop, forwards acknowledgements and stream settings, applies input
// and answers latency probes. It is the only writer of its state; the frame
// sender sees only the SenderState.
class ViewerSession {
 public:
  // `ctx` is the host session's: its end ends Run and every wait here.
  // `guard` limits password guessing in end-to-end handshakes.
  ViewerSession(const RelayOptions& opt, const RelayEnvironment& env, AccessGuard& guard, ViewerLink link,
                SenderState& sender, const Context& ctx);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // Handles events and Disconnect signals until the context ends or the host
  // session must end, then cleans up with Finish.
  void Run(EventQueue& events);

  // Handles one event; false when the host session must end.
  bool Handle(Event ev);

  // Closes the peer, releases held input and reports that no viewer is left.
  void Finish();

 private:
  bool HandleMessage(const protocol::Envelope& message, const DirectText* direct);
  bool OnRelayText(const std::string& text);
  bool OnRecord(std::span<const uint8_t> message);
  bool OnDirectText(DirectText& m);
  bool OnSealedText(const protocol::e2e::Payload& payload, const DirectText* direct);
  bool OnHandshake(const std::string& text);
  bool EndForBadRecord(const Error& err);
  bool OnJoin(const protocol::ViewerJoin& join);
  void StartRoute(bool p2p);
  bool OnGone();
  bool OnDisconnect();
  bool OnOffer(const protocol::P2pOffer& offer);
  bool OnPing(const protocol::LatencyPing& ping, const DirectText* direct);
  // A proven viewer's claim for its account, passed to the service; and the
  // service's answer, passed back.
  bool OnAddOwner(const protocol::AddOwner& add);
  bool OnAddOwnerResult(const protocol::AddOwnerResult& result);
  // A proven viewer asks to be remembered: a new pairing, sent back sealed.
  bool OnPairRequest(const protocol::PairRequest& request);
  // Clipboard text: a piece from the viewer, or a copy on this computer.
  bool OnClipboardPiece(protocol::ClipboardPiece piece);
  bool OnClipboardCopied(const std::string& copied);
  void OpenClipboard();
  bool OnInput(const protocol::InputEvent& in);
  bool SendInputError(const Error& err);
  bool IsCurrent(const std::string& lease, PeerId peer) const;

  bool StopStream();
  void SetRoute(protocol::Route r);
  SendTarget Target(SendRoute route) const;
  // The current viewer's confirmed record channels; null in the clear or
  // before the handshake ends.
  protocol::e2e::RecordChannels* Records() const { return e2e_ ? e2e_->channels().get() : nullptr; }
  void StartHandshakeTimer();
  void StopHandshakeTimer();
  bool SendJson(std::string_view text);
  void ClosePeer();
  void Leave();  // forgets the viewer session

  // Built on the host session's thread, owned by the one that runs it.
  ThreadChecker thread_;
  const RelayOptions& opt_;
  const RelayEnvironment& env_;
  AccessGuard& guard_;
  Clock& clock_;
  ViewerLink link_;
  SenderState& sender_;
  Context ctx_;

  bool active_ = false;
  std::string session_id_;
  std::optional<protocol::Route> route_;
  bool direct_wanted_ = false;
  std::string mode_ = "balanced";
  int protocol_ = protocol::kProtocolVersion;
  std::shared_ptr<peertransport::Peer> peer_;
  PeerId peer_id_ = 0;
  PeerId last_peer_id_ = 0;
  // With opt_.e2e: the handshake of the current viewer, whose record
  // channels exist once it is confirmed. Until then the viewer gets nothing
  // but the handshake, and its messages count only when they come sealed.
  std::optional<E2eSession> e2e_;
  bool join_p2p_ = false;
  std::string pending_claim_;  // this session's viewer awaits the service's answer to it
  int removal_watch_ = 0;      // on opt_.trusted
  // End to end with input allowed: the desktop's clipboard, and the text
  // the viewer is sending in pieces.
  std::unique_ptr<clipboard::Clipboard> clipboard_;
  bool clipboard_failed_ = false;  // opening it failed; not tried again
  protocol::ClipboardJoiner clipboard_in_{clipboard::kMaxBytes};
  Context::CancelFunc handshake_timer_cancel_;

  std::unique_ptr<input::Injector> injector_;
  std::optional<host::RemoteInput> input_;
  // Last: asks the current peer for its answer and is joined first.
  std::jthread answerer_;
  // Reports a handshake that took too long.
  std::jthread handshake_timer_;
};

}  // namespace qv::host
