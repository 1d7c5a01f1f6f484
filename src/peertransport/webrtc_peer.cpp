/*
 * Implements Peer on WebRTC data channels. All peers share one lazily built factory and its three
 * threads (GetStack), and NewPeer creates a WebRtcPeer and calls Init, which makes the connection
 * and, on the offering side, both channels. Offer, Answer and AcceptAnswer start the library's
 * asynchronous steps, whose observers report into a shared Step that the caller waits on together
 * with its context and the peer's close signal; Gather then waits for candidate gathering. Library
 * callbacks reach the peer through weakly holding observers and run Bind, CheckReady, Message and
 * FailPeer, while SendFrame chunks frames under back-pressure.
 */
#include "peertransport/webrtc_peer.h"

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <chrono>
#include <mutex>

#include "base/one_shot.h"
#include "peertransport/chunk.h"

namespace qv::peertransport {
namespace {

using Clock = std::chrono::steady_clock;
using webrtc::DataChannelInterface;
using webrtc::PeerConnectionInterface;

inline constexpr const char* kMediaLabel = "quvela-media";
inline constexpr const char* kControlLabel = "quvela-control";
// Milliseconds that Init puts into the configuration: how long a connection may stay unwritable,
// then inactive, and how often a working connection is pinged; Gather reuses the keep-alive for
// STUN candidates.
inline constexpr int kDisconnectedMs = 5000;
inline constexpr int kFailedMs = 10000;
inline constexpr int kKeepAliveMs = 2000;
// The library's own gathering time-out is far longer, so the peer stops
// waiting after this and takes the candidates it has.
inline constexpr auto kGatherLimit = std::chrono::seconds(2);
// SendFrame waits while more than this many bytes (512 KiB, the payload of 32 full chunks) sit in
// the media channel's buffer, checking again every kSendPoll.
inline constexpr uint64_t kSendBufferLimit = 524288;
inline constexpr auto kSendPoll = std::chrono::milliseconds(2);

// Tests keep every packet on loopback, so they gather nothing else.
constexpr int kAllButLoopback = ~int(rtc::ADAPTER_TYPE_LOOPBACK);

const Error kPeerClosed = Error::Sentinel("peer closed");

// One factory and one set of threads for the whole process, made on first
// use and kept to the end (peers may be released on any thread at any time).
struct Stack {
  std::unique_ptr<rtc::Thread> network, worker, signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  // SetOptions applies to the connections created after it, so creation is
  // serialised to give each peer its own loopback choice.
  std::mutex create_mu;
};

// Builds the stack once per process; a failure is kept and returned by this and every later call,
// with no retry. On success the Stack is released from its owner and never deleted.
Result<Stack*> GetStack() {
  static Stack* stack = nullptr;
  static std::optional<Error> failure;
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    if (!rtc::InitializeSSL()) {
      failure = Error::New("transport: SSL initialisation failed");
      return;
    }
    auto s = std::make_unique<Stack>();
    s->network = rtc::Thread::CreateWithSocketServer();
    s->worker = rtc::Thread::Create();
    s->signaling = rtc::Thread::Create();
    s->network->SetName("qv-rtc-network", nullptr);
    s->worker->SetName("qv-rtc-worker", nullptr);
    s->signaling->SetName("qv-rtc-signaling", nullptr);
    if (!s->network->Start() || !s->worker->Start() || !s->signaling->Start()) {
      failure = Error::New("transport: cannot start the WebRTC threads");
      return;
    }
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = s->network.get();
    deps.worker_thread = s->worker.get();
    deps.signaling_thread = s->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    s->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!s->factory) {
      failure = Error::New("transport: cannot create the WebRTC factory");
      return;
    }
    stack = s.release();
  });
  if (failure) return Fail(*failure);
  return stack;
}

// Uses the error's message, or the name of its type when the message is empty.
Error FromRtc(const webrtc::RTCError& e) {
  return Error::New(e.message()[0] ? std::string(e.message()) : std::string(webrtc::ToString(e.type())));
}

// The outcome of one asynchronous step of the library.
struct Step {
  // Shared by an observer and the waiting call, so it stays valid when the waiter has already
  // given up and the library reports later. Finish stores the outcome under mu before firing done,
  // so a waiter that sees done and then locks mu reads it.
  OneShot done;
  std::mutex mu;
  std::optional<Error> err;
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
  void Finish(std::optional<Error> e, std::unique_ptr<webrtc::SessionDescriptionInterface> d = nullptr) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
      desc = std::move(d);
    }
    done.Fire();
  }
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::shared_ptr<Step> s) : s_(std::move(s)) {}
  // Takes ownership of the description the library hands over; Offer and Answer pass it on to
  // Gather.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    s_->Finish(std::nullopt, std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override { s_->Finish(FromRtc(error)); }

 private:
  std::shared_ptr<Step> s_;
};

void FinishSet(Step& step, const webrtc::RTCError& e) {
  step.Finish(e.ok() ? std::nullopt : std::optional<Error>(FromRtc(e)));
}

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::shared_ptr<Step> s) : s_(std::move(s)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { FinishSet(*s_, e); }

 private:
  std::shared_ptr<Step> s_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::shared_ptr<Step> s) : s_(std::move(s)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { FinishSet(*s_, e); }

 private:
  std::shared_ptr<Step> s_;
};

class WebRtcPeer;

// The library's handlers hold only a weak reference, so a peer can be
// released on any thread, one of the library's included.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  // Keeps its channel to read its state and so the destructor can unregister this observer from
  // it; media tells Message which channel the data came from.
  ChannelObserver(std::weak_ptr<WebRtcPeer> peer, rtc::scoped_refptr<DataChannelInterface> dc, bool media)
      : peer_(std::move(peer)), dc_(std::move(dc)), media_(media) {}
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  const rtc::scoped_refptr<DataChannelInterface>& channel() const { return dc_; }

 private:
  std::weak_ptr<WebRtcPeer> peer_;
  rtc::scoped_refptr<DataChannelInterface> dc_;
  bool media_;
};

class ConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  explicit ConnectionObserver(std::weak_ptr<WebRtcPeer> peer) : peer_(std::move(peer)) {}
  // Signaling changes and single candidates are ignored, because candidates are read from the
  // complete local description in Gather.
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<DataChannelInterface> dc) override;
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState state) override;
  void OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}

 private:
  std::weak_ptr<WebRtcPeer> peer_;
};

class WebRtcPeer : public Peer, public std::enable_shared_from_this<WebRtcPeer> {
 public:
  // The default argument makes a cancelable context per peer; closed_ is done once close_signal_
  // has run, from Close or the destructor.
  WebRtcPeer(Stack* stack, Options opt,
             std::pair<Context, Context::CancelFunc> closed = Context::WithCancel(Context::Background()))
      : stack_(stack), opt_(std::move(opt)), closed_(closed.first), close_signal_(closed.second) {}

  ~WebRtcPeer() override {
    // Cancelled first, so that waits in Await and SendFrame end and handlers that still hold the
    // peer see it as closed.
    close_signal_();
    // Moves the library objects out of the members so they are released on the signaling thread:
    // the connection is closed, each channel observer is unregistered before it is freed, and the
    // connection observer, whose pointer the connection was built with, goes last.
    auto release = [pc = std::move(pc_), observer = std::move(observer_),
                    channels = std::move(channel_observers_)]() mutable {
      if (pc) pc->Close();
      for (const auto& c : channels) c->channel()->UnregisterObserver();
      pc = nullptr;
      channels.clear();
      observer.reset();
    };
    // The last reference may go inside one of the library's handlers; then
    // the connection is released after that handler has returned. Elsewhere
    // it is released before this returns, so that nothing of it outlives a
    // program that ends right after.
    if (stack_->signaling->IsCurrent()) {
      stack_->signaling->PostTask(std::move(release));
    } else {
      stack_->signaling->BlockingCall(std::move(release));
    }
  }

  // Must run once, right after the peer is owned by a shared_ptr, because the observers get
  // weak_from_this; NewPeer does both.
  Result<void> Init(bool creates_channels) {
    PeerConnectionInterface::RTCConfiguration config;
    for (const auto& s : opt_.ice_servers) {
      PeerConnectionInterface::IceServer server;
      server.urls = s.urls;
      server.username = s.username;
      server.password = s.credential;
      config.servers.push_back(std::move(server));
    }
    config.ice_unwritable_timeout = kDisconnectedMs;
    config.ice_inactive_timeout = kFailedMs;
    config.ice_check_interval_strong_connectivity = kKeepAliveMs;
    config.stable_writable_connection_ping_interval_ms = kKeepAliveMs;
    observer_ = std::make_unique<ConnectionObserver>(weak_from_this());
    {
      std::lock_guard lock(stack_->create_mu);
      webrtc::PeerConnectionFactoryInterface::Options fo;
      // Loopback peers ignore every adapter but loopback; the others use the library's default
      // mask.
      fo.network_ignore_mask = opt_.allow_loopback ? kAllButLoopback : rtc::kDefaultNetworkIgnoreMask;
      stack_->factory->SetOptions(fo);
      auto pc =
          stack_->factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer_.get()));
      if (!pc.ok()) return Fail(Error::Wrap("transport", FromRtc(pc.error())));
      pc_ = pc.MoveValue();
    }
    if (creates_channels) {
      // Only the offering side creates the two channels, media first; the answering side gets them
      // through OnDataChannel, which calls Bind.
      for (const char* label : {kMediaLabel, kControlLabel}) {
        webrtc::DataChannelInit init;  // ordered, reliable, announced in-band
        auto dc = pc_->CreateDataChannelOrError(label, &init);
        if (!dc.ok()) {
          // Cancels the peer and closes the connection; NewPeer then drops the peer, and its
          // destructor releases the rest.
          Close();
          return Fail(FromRtc(dc.error()));
        }
        Bind(dc.MoveValue());
      }
    }
    return {};
  }

  Result<protocol::SessionDescription> Offer(const Context& ctx) override {
    auto step = std::make_shared<Step>();
    // The call returns at once; the result arrives in step through the ref-counted observer.
    pc_->CreateOffer(rtc::make_ref_counted<CreateObserver>(step).get(), {});
    if (auto r = Await(ctx, *step); !r) return Fail(r.error());
    return Gather(ctx, std::move(step->desc));
  }

  Result<protocol::SessionDescription> Answer(const Context& ctx, const protocol::SessionDescription& offer) override {
    if (offer.type != protocol::SdpType::kOffer) return Fail("expected offer");
    // The viewer's offer must be the remote description before an answer can be created.
    if (auto r = SetRemote(ctx, webrtc::SdpType::kOffer, offer.sdp); !r) return Fail(r.error());
    auto step = std::make_shared<Step>();
    pc_->CreateAnswer(rtc::make_ref_counted<CreateObserver>(step).get(), {});
    if (auto r = Await(ctx, *step); !r) return Fail(r.error());
    return Gather(ctx, std::move(step->desc));
  }

  Result<void> AcceptAnswer(const protocol::SessionDescription& answer) override {
    if (answer.type != protocol::SdpType::kAnswer) return Fail("expected answer");
    // A background context, so only Close can end this wait early.
    return SetRemote(Context::Background(), webrtc::SdpType::kAnswer, answer.sdp);
  }

  bool IsOpen() override {
    auto [media, control] = Channels();
    return media && control && media->state() == DataChannelInterface::kOpen &&
           control->state() == DataChannelInterface::kOpen;
  }

  Result<void> SendControl(std::span<const uint8_t> message) override {
    auto control = Channels().second;
    if (!control || control->state() != DataChannelInterface::kOpen) return Fail("control channel is not open");
    if (message.size() > kMaxControlMessage) return Fail("control message too large");
    // Sent as one binary message; a false return from Send becomes an error.
    if (!control->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message.data(), message.size()), true))) {
      return Fail("control channel send failed");
    }
    return {};
  }

  Result<void> SendFrame(std::span<const uint8_t> frame) override {
    if (auto r = CheckFrameSize(frame.size()); !r) return r;
    // Held for the whole frame so that chunks of two frames sent from two threads never
    // interleave, which the receiving Reassembler would reject.
    std::lock_guard send_lock(send_mu_);
    auto media = Channels().first;
    if (!media || media->state() != DataChannelInterface::kOpen) return Fail("media channel is not open");
    // One deadline for the whole frame, not per chunk. Example: a 40000-byte frame goes as chunks
    // at offsets 0, 16384 and 32768, and all three must leave within frame_deadline.
    const auto deadline = Clock::now() + opt_.frame_deadline;
    for (size_t offset = 0; offset < frame.size(); offset += kMaxChunkPayload) {
      while (media->buffered_amount() > kSendBufferLimit) {
        if (Clock::now() > deadline) return Fail("peer media send buffer stalled");
        // Sleeps one poll interval but wakes at once when the peer is closed.
        if (closed_.WaitFor(kSendPoll)) return Fail(kPeerClosed);
      }
      const size_t size = ChunkSize(frame.size(), offset);
      rtc::CopyOnWriteBuffer chunk(size);
      WriteChunk(frame, offset, std::span<uint8_t>(chunk.MutableData(), size));
      if (!media->Send(webrtc::DataBuffer(chunk, true))) return Fail("media channel send failed");
    }
    return {};
  }

  void Close() override {
    // Only the first call acts: it ends every wait and closes the connection, while the destructor
    // releases it.
    std::call_once(close_once_, [&] {
      close_signal_();
      if (pc_) pc_->Close();
    });
  }

  // Handlers, called on the signaling thread.

  void Bind(rtc::scoped_refptr<DataChannelInterface> dc) {
    // Binds a channel by its label: the first media and the first control channel are kept, and
    // any other label or a second channel with a taken label is closed at once.
    const std::string label = dc->label();
    bool media = label == kMediaLabel;
    bool bound = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = media ? media_ : control_;
      if ((media || label == kControlLabel) && !slot) {
        slot = dc;
        bound = true;
      }
    }
    if (!bound) {
      dc->Close();
      return;
    }
    // Registered after the slot is filled; the observer is kept so that the destructor can
    // unregister and free it.
    auto observer = std::make_unique<ChannelObserver>(weak_from_this(), dc, media);
    dc->RegisterObserver(observer.get());
    {
      std::lock_guard lock(mu_);
      channel_observers_.push_back(std::move(observer));
    }
    // An announced channel may be open by the time it is bound.
    CheckReady();
  }

  void CheckReady() {
    // Reports readiness only while not closed and with both channels open; it runs from Bind and
    // from each channel's open event, and the once flag limits on_ready to one call.
    if (closed_.Done() || !IsOpen()) return;
    std::call_once(ready_once_, [&] {
      if (opt_.on_ready) opt_.on_ready();
    });
  }

  void ChannelClosed(DataChannelInterface& dc) {
    const auto err = dc.error();
    // Any close, an orderly one included, counts as a failure; FailPeer drops it after Close.
    FailPeer(err.ok() ? Error::New("data channel closed") : FromRtc(err));
  }

  void Message(bool media, const webrtc::DataBuffer& buffer) {
    if (closed_.Done()) return;
    const std::span<const uint8_t> data(buffer.data.cdata(), buffer.size());
    if (!media) {
      // The control channel's size limit is checked on receipt as on send.
      if (data.size() > kMaxControlMessage) return FailPeer(Error::New("control message too large"));
      if (opt_.on_control) opt_.on_control(std::string(data.begin(), data.end()));
      return;
    }
    // Media data is a chunk; assembler_ is used only here, and only the first error it returns
    // reaches on_failure.
    auto got = assembler_.Feed(data);
    if (!got) return FailPeer(got.error());
    if (got->has_value() && opt_.on_frame) opt_.on_frame(std::move(**got));
  }

  void GatheringChanged(PeerConnectionInterface::IceGatheringState state) {
    // Only completion matters; it fires the signal the current Gather stored, and nothing when
    // none is stored.
    if (state != PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard lock(mu_);
    if (gathered_) gathered_->Fire();
  }

  // Reports the first failure, never one after Close; the caller decides
  // whether to close.
  void FailPeer(const Error& err) {
    // Both guards limit on_failure to one call and none after Close.
    if (closed_.Done()) return;
    std::call_once(fail_once_, [&] {
      if (opt_.on_failure) opt_.on_failure(err);
    });
  }

 private:
  // Copies the references under mu_ so callers use the channels without holding the lock.
  std::pair<rtc::scoped_refptr<DataChannelInterface>, rtc::scoped_refptr<DataChannelInterface>> Channels() {
    std::lock_guard lock(mu_);
    return {media_, control_};
  }

  // Waits for a step of the library, or ends with "peer closed" or the
  // context's error.
  Result<void> Await(const Context& ctx, Step& step) {
    // First waits for the step's done signal, then reads its error under the step's lock.
    if (auto r = AwaitSignal(ctx, step.done); !r) return r;
    std::lock_guard lock(step.mu);
    if (step.err) return Fail(*step.err);
    return {};
  }

  Result<void> AwaitSignal(const Context& ctx, const OneShot& signal) {
    // Close takes precedence: checked before and after the wait, so a close during the wait
    // reports peer closed even if the signal fired.
    if (closed_.Done()) return Fail(kPeerClosed);
    auto [both, cancel] = Context::WithCancel(ctx);
    // The derived context is cancelled by the caller's context or by Close, so one wait covers
    // both.
    CancelCallback on_close = closed_.OnCancel(cancel);
    const bool fired = signal.Wait(both);
    cancel();
    if (closed_.Done()) return Fail(kPeerClosed);
    // Not fired and not closed means the caller's context ended; kCanceled is used when it reports
    // no error.
    if (!fired) return Fail(ctx.Err().value_or(kCanceled));
    return {};
  }

  // Parses the text first, so a malformed description fails with the parser's message before the
  // library is involved.
  Result<void> SetRemote(const Context& ctx, webrtc::SdpType type, const std::string& sdp) {
    webrtc::SdpParseError parse_error;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &parse_error);
    if (!desc) return Fail(Error::Format("invalid session description: {}", parse_error.description));
    auto step = std::make_shared<Step>();
    pc_->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetRemoteObserver>(step));
    return Await(ctx, *step);
  }

  // Sets the local description and returns it once every candidate is in it
  // (or the gathering limit has passed), never a partial one by design.
  Result<protocol::SessionDescription> Gather(const Context& ctx,
                                              std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    // Stored before the local description is set, because gathering can complete while that step
    // runs and an earlier completion event would be lost.
    OneShot gathered;
    {
      std::lock_guard lock(mu_);
      gathered_ = gathered;
    }
    auto step = std::make_shared<Step>();
    pc_->SetLocalDescription(std::move(desc), rtc::make_ref_counted<SetLocalObserver>(step));
    if (auto r = Await(ctx, *step); !r) return Fail(r.error());
    // Set only now: this build crashes when it is part of the initial configuration.
    auto config = pc_->GetConfiguration();
    config.stun_candidate_keepalive_interval = kKeepAliveMs;
    (void)pc_->SetConfiguration(config);
    // Caps the wait at kGatherLimit while keeping the caller's context as parent.
    auto [limited, cancel] = Context::WithTimeout(ctx, kGatherLimit);
    auto r = AwaitSignal(limited, gathered);
    cancel();
    // Running out of kGatherLimit is not an error: the description goes out with the candidates
    // gathered so far. Example: ctx has 10 s left and gathering still runs after 2 s, so r fails,
    // but neither closed_ nor ctx is done and the peer continues.
    if (!r && (closed_.Done() || ctx.Done())) return Fail(r.error());
    // The library's current local description, carrying the candidates gathered by now.
    const webrtc::SessionDescriptionInterface* local = pc_->local_description();
    protocol::SessionDescription out;
    if (!local || !local->ToString(&out.sdp)) return Fail("transport: no local description");
    // Anything not an offer is reported as an answer.
    out.type = local->GetType() == webrtc::SdpType::kOffer ? protocol::SdpType::kOffer : protocol::SdpType::kAnswer;
    return out;
  }

  Stack* stack_;
  const Options opt_;
  rtc::scoped_refptr<PeerConnectionInterface> pc_;
  std::unique_ptr<ConnectionObserver> observer_;
  // Done once the peer is closed; waits and handlers check it.
  Context closed_;
  Context::CancelFunc close_signal_;
  std::mutex mu_;
  // The bound channels, null until Bind; mu_ guards them as well as channel_observers_ and
  // gathered_.
  rtc::scoped_refptr<DataChannelInterface> media_, control_;
  std::vector<std::unique_ptr<ChannelObserver>> channel_observers_;
  // The signal of the Gather in progress, fired by GatheringChanged.
  std::optional<OneShot> gathered_;
  std::once_flag ready_once_, fail_once_, close_once_;
  std::mutex send_mu_;
  Reassembler assembler_;  // the media channel's handler only
};

// Holds the peer for the handler's duration; once the peer is gone, state changes are ignored.
void ChannelObserver::OnStateChange() {
  auto peer = peer_.lock();
  if (!peer) return;
  switch (dc_->state()) {
    case DataChannelInterface::kOpen:
      peer->CheckReady();
      break;
    // Only the final closed state counts as a failure; the other states are ignored.
    case DataChannelInterface::kClosed:
      peer->ChannelClosed(*dc_);
      break;
    default:
      break;
  }
}

void ChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  if (auto peer = peer_.lock()) peer->Message(media_, buffer);
}

void ConnectionObserver::OnDataChannel(rtc::scoped_refptr<DataChannelInterface> dc) {
  if (auto peer = peer_.lock()) {
    peer->Bind(std::move(dc));
  } else {
    // A channel announced after the peer is gone is closed at once.
    dc->Close();
  }
}

void ConnectionObserver::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState state) {
  if (auto peer = peer_.lock()) peer->GatheringChanged(state);
}

void ConnectionObserver::OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) {
  using S = PeerConnectionInterface::PeerConnectionState;
  // Disconnected is reported as a failure just like failed, and the caller decides whether to
  // close; other states are ignored.
  if (state != S::kDisconnected && state != S::kFailed) return;
  if (auto peer = peer_.lock()) {
    peer->FailPeer(Error::New("peer connection " + std::string(PeerConnectionInterface::AsString(state))));
  }
}

}  // namespace

Result<std::shared_ptr<Peer>> NewPeer(bool creates_channels, Options options) {
  auto stack = GetStack();
  if (!stack) return Fail(stack.error());
  // Made shared before Init, because Init hands weak_from_this to the observers.
  auto peer = std::make_shared<WebRtcPeer>(*stack, std::move(options));
  if (auto r = peer->Init(creates_channels); !r) return Fail(r.error());
  return std::shared_ptr<Peer>(std::move(peer));
}

Factory LoopbackPeers() {
  // Clears the ICE servers and allows loopback, so the peer gathers only loopback candidates.
  return [](bool creates_channels, Options o) {
    o.allow_loopback = true;
    o.ice_servers.clear();
    return NewPeer(creates_channels, std::move(o));
  };
}

}  // namespace qv::peertransport
