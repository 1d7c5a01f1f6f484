#include "viewer/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <variant>

#include "base/encoding.h"
#include "base/overloaded.h"
#include "base/queue.h"
#include "base/thread_checker.h"
#include "protocol/e2e_channels.h"
#include "protocol/e2e_handshake.h"
#include "protocol/relay_messages.h"
#include "protocol/service_url.h"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using time_point = Clock::time_point;

constexpr std::size_t kPacketQueueCapacity = 32;
constexpr std::size_t kOutQueueCapacity = 64;
constexpr auto kTick = 1s;
constexpr auto kDirectAttemptLimit = 7s;
constexpr auto kOfferLimit = 5s;

namespace e2e = protocol::e2e;

// What the window shows when the host turns the viewer away in the
// end-to-end handshake, or the host cannot prove it knows the password.
constexpr const char* kAnotherController = "另一控制端已连接，请稍后重试";
constexpr const char* kAddOwnerNeedsE2e = "仅加密连接可以这样添加设备";
constexpr const char* kPairNeedsE2e = "仅加密连接可以记住此设备";
constexpr const char* kHostNotProven = "无法确认对方知道访问密码，连接已断开";

// What only the service sends; a sealed record never carries it.
bool IsServiceMessage(const protocol::Message& m) {
  return std::holds_alternative<protocol::Ready>(m) || std::holds_alternative<protocol::Busy>(m) ||
         std::holds_alternative<protocol::SessionState>(m) || std::holds_alternative<protocol::ServiceError>(m);
}

enum class Route { kNone, kRelay, kTrying, kDirect };
using PeerId = uint64_t;

// What the tasks around the session loop tell it.
struct Packet {
  enum class Kind { kRelayFrame, kRelayText, kClosed, kPeerReady, kPeerFailed, kDirectFrame, kDirectText, kOffer };
  Kind kind = Kind::kClosed;
  std::string data;            // relay messages and direct-route text
  std::vector<uint8_t> frame;  // direct-route frames, as the peer hands them over
  PeerId peer = 0;             // the peer the event came from
  std::string lease;           // the session ID current when that peer was made
  std::optional<protocol::SessionDescription> offer;
  std::optional<Error> err;
};

}  // namespace

// The part of a client its tasks share: the two queues, neither of which any
// producer ever waits on. A full queue means the session cannot keep up, and
// ends it.
struct internal::Mailbox {
  explicit Mailbox(std::pair<Context, Context::CancelFunc> c) : ctx(std::move(c.first)), cancel(std::move(c.second)) {}

  void Post(Packet p) {
    if (ctx.Done()) return;
    if (!packets.TryPush(std::move(p))) cancel();
  }
  void Queue(Request request) {
    if (ctx.Done()) return;
    if (!out.TryPush(std::move(request))) {
      cancel();
      return;
    }
    packets.Wake();
  }

  Context ctx;
  Context::CancelFunc cancel;
  BoundedQueue<Packet> packets{kPacketQueueCapacity};
  BoundedQueue<Request> out{kOutQueueCapacity};
};

namespace {

// The session loop and all the state it alone owns.
class Loop {
 public:
  Loop(const Options& opt, std::shared_ptr<internal::Mailbox> s, std::shared_ptr<net::Connection> conn, Clock& clock)
      : opt_(opt), s_(std::move(s)), conn_(std::move(conn)), clock_(clock) {}

  ~Loop() {
    DropPeer();
    if (offer_task_.joinable()) offer_task_.join();
  }

  Result<void> Run() {
    thread_.Check();
    next_tick_ = clock_.Now() + kTick;
    while (true) {
      auto packet = s_->packets.PopUntil(s_->ctx, WakeAt(), clock_);
      if (s_->ctx.Done()) return {};
      // Time first, so whatever arrives is handled in the time it arrived.
      const time_point now = clock_.Now();
      if (timer_ && now >= *timer_) {
        timer_.reset();
        if (ready_ && route_ != Route::kDirect) {
          if (auto ok = Fallback(); !ok) return ok;
        }
      }
      if (now >= next_tick_) {
        next_tick_ = now + kTick;
        if (auto ok = Tick(); !ok) return ok;
      }
      while (auto message = s_->out.TryPop()) {
        if (auto ok = OnOutgoing(std::move(*message)); !ok) return ok;
      }
      if (packet) {
        if (auto ok = OnPacket(std::move(*packet)); !ok) return ok;
      }
    }
  }

 private:
  time_point WakeAt() const {
    time_point due = next_tick_;
    if (timer_) due = std::min(due, *timer_);
    return due;
  }

  void SetStatus(SessionStatus status) {
    if (opt_.on_status) opt_.on_status(status);
  }

  // What the service reads, or forwards as it is (the handshake).
  Result<void> ServiceWrite(std::string_view text) { return conn_->SendText(text); }

  // For the host, through the service: a record once the keys are confirmed.
  Result<void> RelayWrite(std::string_view text) {
    if (!records_) return conn_->SendText(text);
    return records_->Seal(e2e::Channel::kRelay, e2e::PayloadKind::kText, AsBytes(text),
                          [&](std::span<const uint8_t> record) { return conn_->SendBinary(record); });
  }

  // Over the peer's control channel on the direct route, else the relay.
  // The direct route names the session in every message; the relay knows it.
  template <typename Message>
  Result<void> RoutedSend(Message message) {
    if (route_ == Route::kDirect && peer_) {
      const std::string text = EncodeFor(std::move(message), session_id_);
      return e2e::SendOn(records_.get(), e2e::Channel::kDirectControl, e2e::PayloadKind::kText, AsBytes(text),
                         [&](std::span<const uint8_t> bytes) { return peer_->SendControl(bytes); });
    }
    return RelayWrite(EncodeFor(std::move(message), ""));
  }
  static std::string EncodeFor(const protocol::Event& ev, const std::string& session_id) {
    return protocol::Encode(ev, session_id);
  }
  template <typename Message>
  static std::string EncodeFor(Message m, const std::string& session_id) {
    m.session_id = session_id;
    return protocol::Encode(m);
  }

  // A send on the direct route that fails moves the session to the relay;
  // the message itself is not sent again.
  template <typename Message>
  Result<void> SendOrFallBack(Message message) {
    const bool direct = route_ == Route::kDirect && peer_;
    auto sent = RoutedSend(std::move(message));
    if (sent || !direct) return sent;
    return Fallback();
  }

  Result<void> Fallback() {
    if (!ready_) return {};
    UseRelay();
    return RelayWrite(protocol::Encode(protocol::RouteSelect{protocol::Route::kRelay, session_id_}));
  }

  // Frames in flight may belong to the other route, so the picture starts
  // again from a whole frame.
  void UseRelay() {
    route_ = Route::kRelay;
    decoder_.Reset();
    metrics_.route = "relay";
    DropPeer();
    SetStatus(SessionStatus::kRelay);
  }

  void DropPeer() {
    if (peer_) peer_->Close();
    peer_.reset();
    peer_id_ = 0;
  }

  bool FromCurrentPeer(const Packet& p) const { return peer_ && p.peer == peer_id_ && p.lease == session_id_; }

  Result<void> OnOutgoing(Request request) {
    thread_.Check();
    if (std::holds_alternative<protocol::InterruptOthers>(request)) {
      return ServiceWrite(protocol::Encode(protocol::InterruptOthers{}));
    }
    if (const auto* add = std::get_if<protocol::AddOwner>(&request)) return AddOwner(*add);
    if (const auto* pair = std::get_if<protocol::PairRequest>(&request)) return Pair(*pair);
    if (const auto* copied = std::get_if<ClipboardText>(&request)) return SendClipboard(copied->text);
    if (!ready_) return {};
    return std::visit(Overloaded{
                          [&](protocol::Event ev) { return SendOrFallBack(std::move(ev)); },
                          [&](protocol::StreamConfig config) { return SendOrFallBack(std::move(config)); },
                          [](const auto&) -> Result<void> { return {}; },
                      },
                      std::move(request));
  }

  // Only sealed, to a host that proved it knows the password: a claim in
  // the clear would let whoever holds the device ID's session take it.
  Result<void> AddOwner(const protocol::AddOwner& add) {
    if (!records_) {
      if (opt_.on_add_owner) opt_.on_add_owner({.claim = add.claim, .ok = false, .message = kAddOwnerNeedsE2e});
      return {};
    }
    return RelayWrite(protocol::Encode(add));
  }

  Result<void> Pair(const protocol::PairRequest& pair) {
    if (!records_) {
      if (opt_.on_paired) opt_.on_paired({.message = kPairNeedsE2e});
      return {};
    }
    return RelayWrite(protocol::Encode(pair));
  }

  // Sealed only: the service must not read what the user copied.
  Result<void> SendClipboard(const std::string& text) {
    if (!records_ || !ready_) return {};
    auto messages = protocol::EncodeClipboard(text);
    if (!messages) return {};
    for (const auto& message : *messages) {
      if (auto sent = RelayWrite(message); !sent) return sent;
    }
    return {};
  }

  Result<void> OnPacket(Packet p) {
    thread_.Check();
    using Kind = Packet::Kind;
    switch (p.kind) {
      case Kind::kClosed:
        if (s_->ctx.Done()) return {};
        return Fail(p.err.value_or(net::kClosed));
      case Kind::kPeerReady:
        if (!FromCurrentPeer(p)) return {};
        route_ = Route::kDirect;
        metrics_.route = "direct";
        timer_.reset();
        SetStatus(SessionStatus::kDirect);
        return RelayWrite(protocol::Encode(protocol::RouteSelect{protocol::Route::kDirect, session_id_}));
      case Kind::kPeerFailed:
        if (!FromCurrentPeer(p)) return {};
        return Fallback();
      case Kind::kOffer:
        if (!FromCurrentPeer(p)) return {};
        if (p.err || !p.offer) return Fallback();
        return RelayWrite(protocol::Encode(protocol::P2pOffer{session_id_, *p.offer}));
      // Every record of the current peer is opened, whatever the route, or
      // the next would be out of order.
      case Kind::kDirectFrame:
        if (!FromCurrentPeer(p)) return {};
        if (records_) return OnRecord(e2e::Channel::kDirectFrames, p.frame);
        if (route_ != Route::kDirect) return {};
        return OnFrame(p.frame);
      case Kind::kRelayFrame:
        if (records_) return OnRecord(e2e::Channel::kRelay, AsBytes(p.data));
        // Before the keys, nothing binary is the host's.
        if (opt_.e2e || route_ != Route::kRelay) return {};
        return OnFrame(AsBytes(p.data));
      case Kind::kDirectText:
        if (!FromCurrentPeer(p)) return {};
        if (records_) return OnRecord(e2e::Channel::kDirectControl, AsBytes(p.data));
        if (route_ != Route::kDirect) return {};
        return OnText(p.data, false);
      case Kind::kRelayText:
        return OnText(p.data, false);
    }
    return {};
  }

  // A record from the host: a frame, or one of its texts. A record that does
  // not open ends the session.
  Result<void> OnRecord(e2e::Channel channel, std::span<const uint8_t> record) {
    auto payload = records_->Open(channel, record);
    if (!payload) return Fail(payload.error());
    if (payload->kind == e2e::PayloadKind::kText) return OnText(payload->text(), true);
    // Frames of the route left behind may still arrive; their records opened,
    // so the sequence stays whole, but the picture goes on from the new route.
    const Route from = channel == e2e::Channel::kRelay ? Route::kRelay : Route::kDirect;
    if (route_ != from) return {};
    return OnFrame(payload->data);
  }

  Result<void> OnHandshake(std::string_view text) {
    if (!handshake_) return {};
    auto message = e2e::DecodeHandshake(text);
    if (!message) return Fail(message.error());
    if (const auto* share = std::get_if<e2e::Share>(&*message)) {
      auto reply = handshake_->OnShare(*share);
      if (!reply) return Fail(reply.error());
      return ServiceWrite(e2e::Encode(*reply));
    }
    if (const auto* refused = std::get_if<e2e::Refused>(&*message)) {
      handshake_.reset();
      switch (refused->reason) {
        case e2e::Refused::Reason::kWrongSecret:
          // A pairing the host holds under another secret is as good as gone.
          return Fail(opt_.pairing ? kErrUnknownPairing : Error::New(protocol::kWrongPasswordText));
        case e2e::Refused::Reason::kBlocked:
          return Fail(protocol::TooManyGuessesText(refused->retry_after_seconds));
        case e2e::Refused::Reason::kUnknownPairing:
          return Fail(kErrUnknownPairing);
        case e2e::Refused::Reason::kBusy:
          return Fail(kAnotherController);
      }
    }
    if (const auto* confirm = std::get_if<e2e::Confirm>(&*message)) {
      auto keys = handshake_->Finish(*confirm);
      handshake_.reset();
      if (!keys) return Fail(keys.error().Is(e2e::kErrWrongSecret) ? Error::New(kHostNotProven) : keys.error());
      records_ = std::make_unique<e2e::RecordChannels>(*keys);
      return Begin(pending_p2p_);
    }
    return Fail("e2e: a handshake message out of turn");
  }

  // The session is ready for frames and input: on the relay, or trying the
  // direct route first.
  Result<void> Begin(bool p2p) {
    ready_ = true;
    decoder_.Reset();
    DropPeer();
    timer_.reset();
    if (!p2p || opt_.disable_p2p) {
      route_ = Route::kRelay;
      metrics_.route = "relay";
      SetStatus(SessionStatus::kRelay);
      return {};
    }
    return StartDirect();
  }

  Result<void> OnFrame(std::span<const uint8_t> bytes) {
    if (!ready_) return {};
    auto frame = decoder_.Decode(bytes);
    if (!frame) {
      if (frame.error().Is(kWaitingForCompleteFrame)) return {};
      return Fail(Error::Wrap("decode desktop", frame.error()));
    }
    if (opt_.on_frame) opt_.on_frame(*frame);
    metrics_.capture_ms = frame->capture_ms;
    metrics_.encode_ms = frame->encode_ms;
    metrics_.decode_ms = frame->decode_ms;
    metrics_.width = decoder_.canvas().width();
    metrics_.height = decoder_.canvas().height();
    bytes_ += bytes.size();
    if (frame->seq != 0) {
      if (auto ok = SendOrFallBack(protocol::FrameAck{.seq = frame->seq}); !ok) return ok;
    }
    ++frames_;
    return {};
  }

  // `sealed`: the text came in a record, so it is the host's. In the clear,
  // an end-to-end session takes only the service's own messages and the
  // handshake.
  Result<void> OnText(std::string_view text, bool sealed) {
    if (sealed) {
      if (auto result = protocol::DecodeAddOwnerResult(text)) {
        if (opt_.on_add_owner) opt_.on_add_owner(*result);
        return {};
      }
      if (auto result = protocol::DecodePairResult(text)) {
        if (opt_.on_paired) opt_.on_paired(*result);
        return {};
      }
      if (auto piece = protocol::DecodeClipboardPiece(text)) {
        auto whole = clipboard_in_.Add(std::move(*piece));
        if (whole && *whole && opt_.on_clipboard) opt_.on_clipboard(std::move(**whole));
        return {};
      }
    }
    auto message = protocol::DecodeMessage(text);
    if (!message) return {};  // not ours to act on
    if (sealed && IsServiceMessage(*message)) return {};
    if (!sealed && opt_.e2e) {
      if (const auto* other = std::get_if<protocol::Other>(&*message)) {
        return e2e::IsHostHandshakeType(other->type) ? OnHandshake(text) : Result<void>{};
      }
      if (!IsServiceMessage(*message)) return {};
    }
    return std::visit(
        Overloaded{
            [&](const protocol::Ready& m) -> Result<void> {
              session_id_ = m.session_id;
              records_.reset();
              // A text cut short by an earlier session is dropped.
              clipboard_in_ = protocol::ClipboardJoiner(protocol::kClipboardMaxBytes);
              if (!opt_.e2e) return Begin(m.p2p);
              // Nothing goes to the host until both sides have confirmed the key.
              ready_ = false;
              DropPeer();
              timer_.reset();
              pending_p2p_ = m.p2p;
              const e2e::Binding binding{.device_id = opt_.device_id, .session_id = m.session_id};
              auto started = opt_.pairing
                                 ? e2e::ViewerHandshake::Start(binding, opt_.pairing->secret, e2e::Capabilities{},
                                                               opt_.pairing->id)
                                 : e2e::ViewerHandshake::Start(binding, AsBytes(opt_.password), e2e::Capabilities{});
              if (!started) return Fail(started.error());
              handshake_.emplace(std::move(*started));
              return ServiceWrite(e2e::Encode(handshake_->hello()));
            },
            [&](const protocol::Busy&) -> Result<void> {
              ready_ = false;
              SetStatus(SessionStatus::kBusy);
              return {};
            },
            [&](const protocol::ServiceError& m) -> Result<void> { return Fail(m.msg); },
            [&](const protocol::P2pAnswer& m) -> Result<void> {
              if (m.session_id != session_id_ || !peer_) return {};
              if (auto ok = peer_->AcceptAnswer(m.data); !ok) return Fallback();
              return {};
            },
            [&](const protocol::RouteReady& m) -> Result<void> {
              if (m.session_id == session_id_ && m.route == protocol::Route::kRelay) UseRelay();
              return {};
            },
            [&](const protocol::LatencyPong& m) -> Result<void> {
              if (m.seq == ping_seq_ && ping_sent_) {
                metrics_.rtt_ms = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - *ping_sent_).count());
              }
              return {};
            },
            [&](const protocol::SessionState& m) -> Result<void> {
              metrics_.connections = m.connections;
              if (opt_.on_state) opt_.on_state(m.controlling, m.connections);
              return {};
            },
            [&](const protocol::InputError&) -> Result<void> {
              SetStatus(SessionStatus::kInputFailed);
              return {};
            },
            [&](const protocol::Other&) -> Result<void> { return {}; },
        },
        *message);
  }

  Result<void> StartDirect() {
    route_ = Route::kTrying;
    SetStatus(SessionStatus::kTryingDirect);
    if (!opt_.peers) return Fallback();

    const PeerId id = ++last_peer_id_;
    const std::string lease = session_id_;
    std::weak_ptr<internal::Mailbox> weak = s_;
    auto post = [weak, id, lease](Packet p) {
      if (auto s = weak.lock()) {
        p.peer = id;
        p.lease = lease;
        s->Post(std::move(p));
      }
    };
    peertransport::Options po;
    po.ice_servers = opt_.ice_servers.empty() ? peertransport::DefaultIceServers() : opt_.ice_servers;
    po.on_ready = [post] { post({.kind = Packet::Kind::kPeerReady}); };
    po.on_failure = [post](const Error& e) { post({.kind = Packet::Kind::kPeerFailed, .err = e}); };
    po.on_frame = [post](std::vector<uint8_t> f) { post({.kind = Packet::Kind::kDirectFrame, .frame = std::move(f)}); };
    po.on_control = [post](std::string m) { post({.kind = Packet::Kind::kDirectText, .data = std::move(m)}); };
    auto peer = opt_.peers(true, std::move(po));
    if (!peer) return Fallback();

    peer_ = *peer;
    peer_id_ = id;
    timer_ = clock_.Now() + kDirectAttemptLimit;
    // The previous attempt's peer is closed by now, so its offer task ends.
    if (offer_task_.joinable()) offer_task_.join();
    offer_task_ = std::thread([s = s_, peer = peer_, post] {
      auto [ctx, cancel] = Context::WithTimeout(s->ctx, kOfferLimit);
      auto offer = peer->Offer(ctx);
      cancel();
      Packet p{.kind = Packet::Kind::kOffer};
      if (offer) {
        p.offer = std::move(*offer);
      } else {
        p.err = offer.error();
      }
      post(std::move(p));
    });
    return {};
  }

  Result<void> Tick() {
    thread_.Check();
    metrics_.frames = frames_;
    metrics_.kbps = static_cast<int>(bytes_ * 8 / 1000);
    if (opt_.on_metrics) opt_.on_metrics(metrics_);
    frames_ = 0;
    bytes_ = 0;
    if (!ready_) return {};
    ping_sent_ = clock_.Now();
    ++ping_seq_;
    return SendOrFallBack(protocol::LatencyPing{.seq = ping_seq_});
  }

  const Options& opt_;
  // The loop runs on the thread that made it.
  ThreadChecker thread_;
  std::shared_ptr<internal::Mailbox> s_;
  std::shared_ptr<net::Connection> conn_;
  Clock& clock_;

  bool ready_ = false;
  Route route_ = Route::kNone;
  std::string session_id_;
  std::shared_ptr<peertransport::Peer> peer_;
  PeerId peer_id_ = 0;
  PeerId last_peer_id_ = 0;
  std::thread offer_task_;
  FrameDecoder decoder_;
  Metrics metrics_;
  int frames_ = 0;
  uint64_t bytes_ = 0;
  uint32_t ping_seq_ = 0;
  std::optional<time_point> ping_sent_;
  std::optional<time_point> timer_;
  time_point next_tick_{};
  // End to end: the handshake under way, then the confirmed channels.
  std::optional<e2e::ViewerHandshake> handshake_;
  std::unique_ptr<e2e::RecordChannels> records_;
  bool pending_p2p_ = false;
  protocol::ClipboardJoiner clipboard_in_{protocol::kClipboardMaxBytes};
};

}  // namespace

Session::Session(const Context& parent, Options options)
    : opt_(std::move(options)), mailbox_(std::make_shared<internal::Mailbox>(Context::WithCancel(parent))) {}

Session::~Session() { Close(); }

void Session::Send(Request request) { mailbox_->Queue(std::move(request)); }

void Session::Close() { mailbox_->cancel(); }

Result<void> Session::Run() {
  auto url = protocol::WebSocketUrl(opt_.server_url, protocol::kViewerPath);
  if (!url) return Fail(url.error());
  if (opt_.on_status) opt_.on_status(SessionStatus::kConnecting);

  // Whatever ends the session, it ends the same way: cancelled means no
  // error, and the context is cancelled last so late sends go nowhere.
  const Context& ctx = mailbox_->ctx;
  auto finish = [this, &ctx](Result<void> result) -> Result<void> {
    if (ctx.Done()) result = {};
    mailbox_->cancel();
    return result;
  };

  net::DialOptions dial = opt_.dial;
  dial.connection.read_message_max = protocol::kViewerReadLimit;
  dial.connection.idle_timeout = protocol::kIdleLimit;
  dial.connection.write_timeout = protocol::kWriteDeadline;
  dial.handshake_timeout = protocol::kHandshakeTimeout;
  auto conn = net::Dial(ctx, *url, dial);
  if (!conn) return finish(Fail(conn.error()));
  std::shared_ptr<net::Connection> ws = *conn;
  // Closing the connection is what ends the reader's blocking read.
  CancelCallback closer = ctx.OnCancel([ws] { ws->Close(); });

  protocol::Join join;
  join.device_id = opt_.device_id;
  // End to end, the password goes only into the handshake with the host.
  if (!opt_.e2e) join.password = opt_.password;
  join.e2e = opt_.e2e;
  join.mode = opt_.mode.empty() ? "balanced" : opt_.mode;
  join.p2p = !opt_.disable_p2p;
  if (auto sent = ws->SendText(protocol::Encode(join)); !sent) {
    ws->Close();
    return finish(sent);
  }

  std::thread reader([s = mailbox_, ws] {
    while (true) {
      auto message = ws->Read();
      if (!message) {
        s->Post({.kind = Packet::Kind::kClosed, .err = message.error()});
        return;
      }
      const auto kind =
          message->kind == net::MessageKind::kBinary ? Packet::Kind::kRelayFrame : Packet::Kind::kRelayText;
      s->Post({.kind = kind, .data = std::move(message->data)});
    }
  });

  Result<void> result;
  {
    Loop loop(opt_, mailbox_, ws, opt_.clock ? *opt_.clock : Clock::Steady());
    result = loop.Run();
  }  // the peer is closed here, before the connection
  ws->Close();
  result = finish(std::move(result));
  reader.join();
  return result;
}

}  // namespace qv::viewer
