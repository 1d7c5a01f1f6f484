#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "input/injector.h"
#include "peertransport/peer.h"
#include "relay/messages.h"
#include "relayclient/client.h"
#include "relayclient/event.h"
#include "relayclient/sender.h"
#include "session/remote_input.h"
#include "stream/command.h"

namespace qv::relayclient {

// What the state machine uses of its host session.
struct ViewerLink {
  // Sends one JSON text message on the relay connection.
  std::function<Result<void>(std::string_view text)> send_text;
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
class Viewer {
 public:
  // `ctx` is the host session's: its end ends Run and every wait here.
  Viewer(const Options& opt, const Environment& env, ViewerLink link, SenderState& sender, const Context& ctx);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Handles events and Disconnect signals until the context ends or the host
  // session must end, then cleans up with Finish.
  void Run(EventQueue& events);

  // Handles one event; false when the host session must end.
  bool Handle(Event ev);

  // Closes the peer, releases held input and reports that no viewer is left.
  void Finish();

 private:
  bool HandleMessage(const relay::Envelope& message, const DirectText* direct);
  bool OnJoin(const relay::ViewerJoin& join);
  bool OnGone();
  bool OnDisconnect();
  bool OnOffer(const relay::P2pOffer& offer);
  bool OnPing(const relay::LatencyPing& ping, const DirectText* direct);
  bool OnInput(const relay::InputEvent& in);
  bool SendInputError(const Error& err);
  bool IsCurrent(const std::string& lease, PeerId peer) const;

  bool StopStream();
  void SetRoute(relay::Route r);
  bool SendJson(std::string_view text);
  void ClosePeer();
  void Leave();  // forgets the viewer session

  const Options& opt_;
  const Environment& env_;
  Clock& clock_;
  ViewerLink link_;
  SenderState& sender_;
  Context ctx_;

  bool active_ = false;
  std::string session_id_;
  std::optional<relay::Route> route_;
  bool direct_wanted_ = false;
  std::string mode_ = "balanced";
  int protocol_ = relay::kProtocolVersion;
  std::shared_ptr<peertransport::Peer> peer_;
  PeerId peer_id_ = 0;
  PeerId last_peer_id_ = 0;

  std::unique_ptr<input::Injector> injector_;
  std::optional<session::RemoteInput> input_;
  // Last: asks the current peer for its answer and is joined first.
  std::jthread answerer_;
};

}  // namespace qv::relayclient
