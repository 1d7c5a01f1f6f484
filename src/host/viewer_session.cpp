#include "host/viewer_session.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "protocol/frame.h"
#include "protocol/input_event.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// The stream loop confirms a stop between two frames; longer means it is stuck.
constexpr auto kStopLimit = 4s;
constexpr auto kAnswerLimit = 5s;
// A viewer that joins but never proves the password must not hold the host.
constexpr auto kHandshakeLimit = 10s;
// What a viewer asking to be remembered is told by a host that keeps no
// trusted devices (a run without a configuration to keep them in).
constexpr const char* kPairingUnavailable = "对方电脑当前不能记住设备";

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

// What only the service sends; a viewer's record never carries it.
bool IsServiceMessage(const protocol::Envelope& m) {
  return std::holds_alternative<protocol::ViewerJoin>(m) || std::holds_alternative<protocol::ViewerGone>(m);
}

}  // namespace

ViewerSession::ViewerSession(const RelayOptions& opt, const RelayEnvironment& env, AccessGuard& guard, ViewerLink link,
                             SenderState& sender, const Context& ctx)
    : opt_(opt),
      env_(env),
      guard_(guard),
      clock_(env.clock ? *env.clock : Clock::Steady()),
      link_(std::move(link)),
      sender_(sender),
      ctx_(ctx) {
  if (opt_.allow_input) {
    injector_ = host::OpenInjectorOrStandIn(env_.injector);
    // Typing reports its failures from its own thread, as an event.
    input_.emplace(*injector_, clock_, [sink = link_.sink](const Error& err) { sink->Emit(InputFailed{err}); });
  }
  if (opt_.trusted) {
    removal_watch_ =
        opt_.trusted->WatchRemovals([sink = link_.sink](const std::string& id) { sink->Emit(PairingRemoved{id}); });
  }
}

ViewerSession::~ViewerSession() {
  if (opt_.trusted) opt_.trusted->Unwatch(removal_watch_);
  StopHandshakeTimer();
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
                        [&](RelayText& m) { return OnRelayText(m.data); },
                        [&](RelayBinary& m) { return OnRecord(AsBytes(m.data)); },
                        [&](ConnectionClosed&) { return false; },
                        [&](DirectText& m) { return OnDirectText(m); },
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
                        [&](HandshakeExpired& m) {
                          if (!active_ || m.lease != session_id_ || Records()) return true;
                          log::Printf("e2e: the viewer did not finish its handshake within {} s",
                                      kHandshakeLimit.count());
                          return OnDisconnect();
                        },
                        [&](ClipboardCopied& m) { return OnClipboardCopied(m.text); },
                        [&](PairingRemoved& m) {
                          // Whether the handshake under it is done or under way.
                          if (!active_ || !e2e_ || e2e_->pairing_id() != m.pairing_id) return true;
                          log::Line("e2e: this computer no longer trusts the viewer; ending its session");
                          return OnDisconnect();
                        },
                    },
                    ev);
}

bool ViewerSession::IsCurrent(const std::string& lease, PeerId peer) const {
  return peer_ && peer == peer_id_ && lease == session_id_;
}

bool ViewerSession::OnRelayText(const std::string& text) {
  // The service's answer to a claim this session's viewer handed over.
  if (auto result = protocol::DecodeAddOwnerResult(text)) return OnAddOwnerResult(*result);
  auto message = protocol::DecodeEnvelope(text);
  if (!message) return true;
  if (!opt_.e2e) return HandleMessage(*message, nullptr);
  if (const auto* other = std::get_if<protocol::Other>(&*message)) {
    return !protocol::e2e::IsViewerHandshakeType(other->type) || OnHandshake(text);
  }
  // The viewer's own messages count only sealed: in the clear they could be
  // the service's.
  if (!IsServiceMessage(*message)) return true;
  return HandleMessage(*message, nullptr);
}

bool ViewerSession::OnRecord(std::span<const uint8_t> message) {
  protocol::e2e::RecordChannels* records = Records();
  if (!active_ || !records) return true;
  auto wrapped = protocol::UnwrapFrame(message);
  // A record of an earlier session; its keys are gone.
  if (!wrapped || wrapped->session_id != session_id_) return true;
  auto payload = records->Open(protocol::e2e::Channel::kRelay, wrapped->frame);
  if (!payload) return EndForBadRecord(payload.error());
  return OnSealedText(*payload, nullptr);
}

bool ViewerSession::OnDirectText(DirectText& m) {
  if (!IsCurrent(m.lease, m.peer)) return true;
  if (protocol::e2e::RecordChannels* records = Records()) {
    // Every record of the current peer is opened, or the next would be out
    // of order. Sealed, it is the proven viewer's own, so it counts even
    // while its route selection is still on its way through the service.
    auto payload = records->Open(protocol::e2e::Channel::kDirectControl, AsBytes(m.data));
    if (!payload) return EndForBadRecord(payload.error());
    return OnSealedText(*payload, &m);
  }
  if (route_ != protocol::Route::kDirect) return true;
  auto message = protocol::DecodeEnvelope(m.data);
  if (!message) return true;
  const std::string* id = SessionIdOf(*message);
  if (id == nullptr || *id != session_id_) return true;
  return HandleMessage(*message, &m);
}

bool ViewerSession::OnSealedText(const protocol::e2e::Payload& payload, const DirectText* direct) {
  // The viewer sends nothing else yet.
  if (payload.kind != protocol::e2e::PayloadKind::kText) return true;
  if (auto add = protocol::DecodeAddOwner(payload.text())) return OnAddOwner(*add);
  if (auto pair = protocol::DecodePairRequest(payload.text())) return OnPairRequest(*pair);
  if (auto piece = protocol::DecodeClipboardPiece(payload.text())) return OnClipboardPiece(std::move(*piece));
  auto message = protocol::DecodeEnvelope(payload.text());
  // Sealed, a message is the viewer's: it cannot speak for the service.
  if (!message || IsServiceMessage(*message)) return true;
  return HandleMessage(*message, direct);
}

bool ViewerSession::OnHandshake(const std::string& text) {
  if (!active_ || !e2e_) return true;
  E2eSession::Step step = e2e_->OnHandshake(text);
  if (step.reply) {
    if (auto sent = link_.send_service_text(*step.reply); !sent) {
      log::Printf("relay: send: {}", sent.error());
      return false;
    }
  }
  if (step.refused) {
    log::Printf("e2e: viewer refused: {}", *step.refused);
    if (step.paused_for) {
      const auto minutes = std::chrono::ceil<std::chrono::minutes>(*step.paused_for);
      if (opt_.on_access_paused) {
        opt_.on_access_paused(minutes);
      } else {
        log::Printf("多次密码错误，已暂停接受连接 {} 分钟", minutes.count());
      }
    }
    // The refusal went first, so the viewer learns why before the service
    // ends its session.
    return OnDisconnect();
  }
  if (e2e_->state() != E2eSession::State::kEstablished) return true;
  StopHandshakeTimer();
  log::Line("e2e: viewer confirmed");
  OpenClipboard();
  StartRoute(join_p2p_);
  return true;
}

bool ViewerSession::EndForBadRecord(const Error& err) {
  log::Printf("e2e: ending the viewer's session: {}", err);
  return OnDisconnect();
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

bool ViewerSession::SendInputError(const Error& err) {
  return SendJson(protocol::Encode(protocol::InputError{err.message()}));
}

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
  auto sent =
      protocol::e2e::SendOn(Records(), protocol::e2e::Channel::kDirectControl, protocol::e2e::PayloadKind::kText,
                            AsBytes(pong), [&](std::span<const uint8_t> bytes) { return peer_->SendControl(bytes); });
  if (!sent) SetRoute(protocol::Route::kRelay);
  return true;
}

bool ViewerSession::OnAddOwner(const protocol::AddOwner& add) {
  // Only sealed, so only from a viewer that proved the password.
  if (!active_) return true;
  log::Line("e2e: the viewer asks to add its account as an owner of this device");
  pending_claim_ = add.claim;
  if (auto sent = link_.send_service_text(protocol::Encode(add)); !sent) {
    log::Printf("relay: send: {}", sent.error());
    return false;
  }
  return true;
}

bool ViewerSession::OnAddOwnerResult(const protocol::AddOwnerResult& result) {
  // Only to the viewer that asked, for its own claim, and only once.
  if (!active_ || pending_claim_.empty() || result.claim != pending_claim_) return true;
  pending_claim_.clear();
  log::Printf("e2e: adding the viewer's account as an owner: {}", result.ok ? "done" : result.message);
  return SendJson(protocol::Encode(result));
}

bool ViewerSession::OnPairRequest(const protocol::PairRequest& request) {
  // Only sealed, so only from a viewer that proved the password or a pairing.
  if (!active_) return true;
  protocol::PairResult result{.message = kPairingUnavailable};
  if (opt_.trusted) {
    auto added = opt_.trusted->Add(request.name);
    if (added) {
      log::Printf("e2e: this computer now trusts the viewer {}", Quote(added->name));
      result = {.ok = true, .pairing_id = added->id, .secret = added->secret};
    } else {
      log::Printf("e2e: cannot trust the viewer: {}", added.error());
      result.message = added.error().message();
    }
  }
  return SendJson(protocol::Encode(result));
}

void ViewerSession::OpenClipboard() {
  // Once, for the first proven viewer that may type; it then stays, so what
  // a viewer copied here outlives its session.
  if (clipboard_ || clipboard_failed_ || !opt_.allow_input || !opt_.sync_clipboard) return;
  clipboard::Options options{
      .on_copied = [sink = link_.sink](std::string text) { sink->Emit(ClipboardCopied{std::move(text)}); },
      .on_skipped = [](const Error& why) { log::Printf("clipboard: {}", why); }};
  auto opened = env_.clipboard ? env_.clipboard(std::move(options)) : clipboard::OpenX11(std::move(options));
  if (!opened) {
    clipboard_failed_ = true;
    log::Printf("clipboard: not synchronised: {}", opened.error());
    return;
  }
  clipboard_ = std::move(*opened);
}

static_assert(clipboard::kMaxBytes == protocol::kClipboardMaxBytes, "the desktop and the wire share one limit");

bool ViewerSession::OnClipboardPiece(protocol::ClipboardPiece piece) {
  // Only sealed, so only from a proven viewer; and only where it may type.
  if (!active_ || !clipboard_) return true;
  auto whole = clipboard_in_.Add(std::move(piece));
  if (!whole) return true;
  if (!*whole) {
    log::Printf("clipboard: the viewer's text was not taken: {}", clipboard::kErrTooLarge);
    return true;
  }
  if (auto set = clipboard_->Set(std::move(**whole)); !set) log::Printf("clipboard: {}", set.error());
  return true;
}

bool ViewerSession::OnClipboardCopied(const std::string& copied) {
  if (!active_ || !clipboard_ || !Records()) return true;
  auto messages = protocol::EncodeClipboard(copied);
  if (!messages) return true;
  for (const auto& message : *messages) {
    if (!SendJson(message)) return false;
  }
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
  pending_claim_.clear();
  clipboard_in_ = protocol::ClipboardJoiner(clipboard::kMaxBytes);
  route_.reset();
  direct_wanted_ = false;
  e2e_.reset();
  sender_.Set(Target(SendRoute::kTrying));
  if (opt_.e2e) {
    // Nothing starts, and the window hears of no viewer, until the viewer
    // has proven the password.
    e2e_.emplace(&guard_, protocol::e2e::Binding{.device_id = opt_.device_id, .session_id = session_id_}, opt_.password,
                 protocol::e2e::Capabilities{}, opt_.trusted.get());
    join_p2p_ = join.p2p;
    StartHandshakeTimer();
    return true;
  }
  StartRoute(join.p2p);
  return true;
}

void ViewerSession::StartRoute(bool p2p) {
  sender_.Set(Target(SendRoute::kTrying));
  if (p2p && !opt_.disable_p2p) {
    // The viewer offers, and gives up by selecting relay; the host waits.
    opt_.Session(SendRoute::kTrying);
  } else {
    SetRoute(protocol::Route::kRelay);
  }
}

SendTarget ViewerSession::Target(SendRoute route) const {
  return {.route = route,
          .peer = route == SendRoute::kDirect ? peer_ : nullptr,
          .peer_id = route == SendRoute::kDirect ? peer_id_ : 0,
          .lease = session_id_,
          .records = e2e_ ? e2e_->channels() : nullptr};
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
  const std::string ended = session_id_;
  Leave();
  if (!StopStream()) return false;
  sender_.Set({});
  opt_.Session(std::nullopt);
  // Sent even without a session, so the service drops a viewer it still counts.
  if (auto sent = link_.send_service_text(protocol::Encode(protocol::DisconnectViewer{ended})); !sent) {
    log::Printf("relay: send: {}", sent.error());
    return false;
  }
  return true;
}

void ViewerSession::Leave() {
  active_ = false;
  direct_wanted_ = false;
  session_id_.clear();
  route_.reset();
  e2e_.reset();
  StopHandshakeTimer();
  ClosePeer();
}

void ViewerSession::StartHandshakeTimer() {
  StopHandshakeTimer();
  auto [limit, cancel] = Context::WithCancel(ctx_);
  handshake_timer_cancel_ = cancel;
  handshake_timer_ = std::jthread([sink = link_.sink, lease = session_id_, limit = limit, &clock = clock_] {
    if (!limit.WaitFor(kHandshakeLimit, clock)) sink->Emit(HandshakeExpired{lease});
  });
}

void ViewerSession::StopHandshakeTimer() {
  if (handshake_timer_cancel_) handshake_timer_cancel_();
  handshake_timer_cancel_ = nullptr;
  if (handshake_timer_.joinable()) handshake_timer_.join();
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
  sender_.Set(Target(r == protocol::Route::kDirect ? SendRoute::kDirect : SendRoute::kRelay));
  if (auto sent = link_.send_text(protocol::Encode(protocol::RouteReady{session_id_, r})); !sent) {
    link_.close_connection();
    return;
  }
  link_.send_command(stream::Command{stream::StreamStart{protocol_, mode_}});
  opt_.Session(r == protocol::Route::kDirect ? SendRoute::kDirect : SendRoute::kRelay);
  log::Printf("transport: {}", RouteName(r));
}

bool ViewerSession::SendJson(std::string_view text) {
  // Nothing for a viewer that has not proven the password yet.
  if (opt_.e2e && !Records()) return true;
  if (auto r = link_.send_text(text); !r) {
    log::Printf("relay: send: {}", r.error());
    return false;
  }
  return true;
}

}  // namespace qv::host
