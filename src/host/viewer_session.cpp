#include "host/viewer_session.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "protocol/input_event.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// The stream loop confirms a stop between two frames; longer means it is stuck.
constexpr auto kStopLimit = 4s;
constexpr auto kAnswerLimit = 5s;

std::string RouteName(protocol::Route r) { return r == protocol::Route::kDirect ? "direct" : "relay"; }

// The session ID a viewer's message names, for those that carry one.
const std::string* SessionIdOf(const protocol::Envelope& m) {
  return std::visit(Overloaded{
                        [](const protocol::P2pOffer& x) -> const std::string* { return &x.session_id; },
                        [](const protocol::RouteSelect& x) -> const std::string* { return &x.session_id; },
                        [](const protocol::LatencyPing& x) -> const std::string* { return &x.session_id; },
                        [](const protocol::FrameAck& x) -> const std::string* { return &x.session_id; },
                        [](const protocol::StreamConfig& x) -> const std::string* { return &x.session_id; },
                        [](const protocol::InputEvent& x) -> const std::string* { return &x.session_id; },
                        // The service's own messages never come over the peer.
                        [](const auto&) -> const std::string* { return nullptr; },
                    },
                    m);
}

}  // namespace

ViewerSession::ViewerSession(const RelayOptions& opt, const RelayEnvironment& env, ViewerLink link, SenderState& sender, const Context& ctx)
    : opt_(opt),
      env_(env),
      clock_(env.clock ? *env.clock : Clock::Steady()),
      link_(std::move(link)),
      sender_(sender),
      ctx_(ctx) {
  if (opt_.allow_input) {
    injector_ = host::OpenInjectorOrStandIn(env_.injector);
    // Typing reports its failures from its own thread, as an event.
    input_.emplace(
        *injector_, clock_,
        [sink = link_.sink](const Error& err) { sink->Emit(InputFailed{err}); });
  }
}

ViewerSession::~ViewerSession() {
  // The answer task ends once its peer is closed.
  ClosePeer();
}

void ViewerSession::Run(EventQueue& events) {
  thread_.Attach();
  auto [local, stop] = Context::WithCancel(ctx_);
  std::jthread forwarder;
  if (opt_.disconnect) {
    forwarder = std::jthread([&, local = local] {
      while (opt_.disconnect->Pop(local)) link_.sink->Emit(DisconnectRequested{});
    });
  }
  while (auto ev = events.Pop(ctx_)) {
    if (!Handle(std::move(*ev))) break;
  }
  stop();
  if (forwarder.joinable()) forwarder.join();
  Finish();
}

void ViewerSession::Finish() {
  thread_.Check();
  ClosePeer();
  if (input_) input_->Release();
  opt_.Session(std::nullopt);
}

bool ViewerSession::Handle(Event ev) {
  thread_.Check();
  return std::visit(Overloaded{
                        [&](RelayText& m) {
                          auto message = protocol::DecodeEnvelope(m.data);
                          return !message || HandleMessage(*message, nullptr);
                        },
                        [&](ConnectionClosed&) { return false; },
                        [&](DirectText& m) {
                          if (!IsCurrent(m.lease, m.peer) || route_ != protocol::Route::kDirect) return true;
                          auto message = protocol::DecodeEnvelope(m.data);
                          if (!message) return true;
                          const std::string* id = SessionIdOf(*message);
                          if (id == nullptr || *id != session_id_) return true;
                          return HandleMessage(*message, &m);
                        },
                        [&](PeerReady& m) {
                          if (IsCurrent(m.lease, m.peer) && direct_wanted_) SetRoute(protocol::Route::kDirect);
                          return true;
                        },
                        [&](PeerFailed& m) {
                          if (!IsCurrent(m.lease, m.peer)) return true;
                          log::Printf("P2P failed, using relay: {}", m.err);
                          SetRoute(protocol::Route::kRelay);
                          return true;
                        },
                        [&](PeerAnswer& m) {
                          if (!IsCurrent(m.lease, m.peer)) return true;
                          if (!m.answer) {
                            SetRoute(protocol::Route::kRelay);
                            return true;
                          }
                          return SendJson(protocol::Encode(protocol::P2pAnswer{session_id_, std::move(*m.answer)}));
                        },
                        [&](DisconnectRequested&) { return OnDisconnect(); },
                        [&](InputFailed& m) { return !active_ || SendInputError(m.err); },
                    },
                    ev);
}

bool ViewerSession::IsCurrent(const std::string& lease, PeerId peer) const {
  return peer_ && peer == peer_id_ && lease == session_id_;
}

bool ViewerSession::HandleMessage(const protocol::Envelope& message, const DirectText* direct) {
  return std::visit(Overloaded{
                        [&](const protocol::InputEvent& m) { return OnInput(m); },
                        [&](const protocol::FrameAck& m) {
                          if (active_) link_.send_command(stream::Command{stream::FrameAck{m.seq}});
                          return true;
                        },
                        [&](const protocol::P2pOffer& m) { return OnOffer(m); },
                        [&](const protocol::ViewerGone&) { return OnGone(); },
                        [&](const protocol::ViewerJoin& m) { return OnJoin(m); },
                        [&](const protocol::LatencyPing& m) { return OnPing(m, direct); },
                        [&](const protocol::RouteSelect& m) {
                          if (active_ && m.session_id == session_id_) {
                            direct_wanted_ = m.route == protocol::Route::kDirect;
                            SetRoute(m.route);
                          }
                          return true;
                        },
                        [&](const protocol::StreamConfig& m) {
                          if (!active_) return true;
                          mode_ = m.mode;
                          // Without a route the stream is stopped; the later
                          // start takes the new mode.
                          if (route_) link_.send_command(stream::Command{stream::StreamConfig{protocol_, mode_}});
                          return true;
                        },
                        [&](const protocol::Other&) { return true; },
                    },
                    message);
}

bool ViewerSession::OnInput(const protocol::InputEvent& in) {
  if (!active_ || !input_) return true;
  auto report = input_->Apply(protocol::DecodeParsedEvent(in.event));
  return !report || SendInputError(*report);
}

bool ViewerSession::SendInputError(const Error& err) { return SendJson(protocol::Encode(protocol::InputError{err.message()})); }

bool ViewerSession::OnOffer(const protocol::P2pOffer& offer) {
  // One attempt per session, and none once it has settled on relay.
  if (!active_ || opt_.disable_p2p || offer.session_id != session_id_ || route_ == protocol::Route::kRelay || peer_) {
    return true;
  }
  const PeerId id = ++last_peer_id_;
  const std::string lease = session_id_;
  std::shared_ptr<EventSink> sink = link_.sink;
  peertransport::Options popt;
  popt.ice_servers = opt_.ice_servers;
  popt.on_ready = [sink, lease, id] { sink->Emit(PeerReady{lease, id}); };
  popt.on_failure = [sink, lease, id](const Error& cause) { sink->Emit(PeerFailed{lease, id, cause}); };
  popt.on_control = [sink, lease, id](std::string message) { sink->Emit(DirectText{lease, id, std::move(message)}); };
  auto made = env_.peers ? env_.peers(false, std::move(popt))
                         : Result<std::shared_ptr<peertransport::Peer>>(Fail(peertransport::kUnavailable));
  if (!made || !*made) {
    SetRoute(protocol::Route::kRelay);
    return true;
  }
  peer_ = std::move(*made);
  peer_id_ = id;
  answerer_ = std::jthread([peer = peer_, sink, lease, id, data = offer.data, ctx = ctx_] {
    auto [limited, cancel] = Context::WithTimeout(ctx, kAnswerLimit);
    auto answer = peer->Answer(limited, data);
    cancel();
    sink->Emit(PeerAnswer{lease, id, std::move(answer)});
  });
  return true;
}

bool ViewerSession::OnPing(const protocol::LatencyPing& ping, const DirectText* direct) {
  if (!active_) return true;
  std::string pong = protocol::Encode(protocol::LatencyPong{ping.seq, session_id_});
  if (direct == nullptr) return SendJson(pong);
  // Answered where it came from, so the viewer measures that route.
  if (auto r = peer_->SendControl(AsBytes(pong)); !r) SetRoute(protocol::Route::kRelay);
  return true;
}

bool ViewerSession::OnJoin(const protocol::ViewerJoin& join) {
  if (!StopStream()) return false;
  if (input_) input_->Release();
  ClosePeer();
  session_id_ = join.session_id;
  mode_ = join.mode;
  protocol_ = join.protocol;
  active_ = true;
  route_.reset();
  direct_wanted_ = false;
  sender_.Set({.route = SendRoute::kTrying, .lease = session_id_});
  if (join.p2p && !opt_.disable_p2p) {
    // The viewer offers, and gives up by selecting relay; the host waits.
    opt_.Session(SendRoute::kTrying);
  } else {
    SetRoute(protocol::Route::kRelay);
  }
  return true;
}

bool ViewerSession::OnGone() {
  if (!StopStream()) return false;
  if (input_) input_->Release();
  Leave();
  sender_.Set({});
  opt_.Session(std::nullopt);
  return true;
}

bool ViewerSession::OnDisconnect() {
  if (input_) input_->Release();
  Leave();
  if (!StopStream()) return false;
  sender_.Set({});
  opt_.Session(std::nullopt);
  // Sent even without a session, so the service drops a viewer it still counts.
  return SendJson(protocol::Encode(protocol::DisconnectViewer{}));
}

void ViewerSession::Leave() {
  active_ = false;
  direct_wanted_ = false;
  session_id_.clear();
  route_.reset();
  ClosePeer();
}

void ViewerSession::ClosePeer() {
  if (!peer_) return;
  peer_->Close();
  peer_.reset();
  peer_id_ = 0;
}

bool ViewerSession::StopStream() {
  OneShot applied;
  if (!link_.send_command(stream::Command{stream::ViewerGone{}, applied})) return false;
  if (applied.WaitFor(ctx_, kStopLimit, clock_)) return true;
  if (!ctx_.Done()) {
    log::Printf("relay: stream did not stop within {}s", kStopLimit.count());
    link_.close_connection();
  }
  return false;
}

void ViewerSession::SetRoute(protocol::Route r) {
  if (!active_ || route_ == r) return;
  if (r == protocol::Route::kDirect && (!peer_ || !peer_->IsOpen())) return;
  // A stop that failed has closed the connection already, or the session is ending.
  if (!StopStream()) return;
  if (r == protocol::Route::kRelay) {
    ClosePeer();
    direct_wanted_ = false;
  }
  if (input_) input_->Release();
  route_ = r;
  sender_.Set({.route = r == protocol::Route::kDirect ? SendRoute::kDirect : SendRoute::kRelay,
               .peer = peer_,
               .peer_id = peer_id_,
               .lease = session_id_});
  if (auto sent = link_.send_text(protocol::Encode(protocol::RouteReady{session_id_, r})); !sent) {
    link_.close_connection();
    return;
  }
  link_.send_command(stream::Command{stream::StreamStart{protocol_, mode_}});
  opt_.Session(r == protocol::Route::kDirect ? SendRoute::kDirect : SendRoute::kRelay);
  log::Printf("transport: {}", RouteName(r));
}

bool ViewerSession::SendJson(std::string_view text) {
  if (auto r = link_.send_text(text); !r) {
    log::Printf("relay: send: {}", r.error());
    return false;
  }
  return true;
}

}  // namespace qv::host
