#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/websocket.h"
#include "peertransport/peer.h"
#include "protocol/input_event.h"
#include "protocol/relay_messages.h"
#include "protocol/viewer_requests.h"
#include "viewer/frame_decoder.h"

namespace qv::viewer {

// The session's figures, reported once a second.
struct Metrics {
  std::string route;                                 // "relay" or "direct" once chosen, empty before
  int frames = 0;                                    // decoded during the last second
  int kbps = 0;                                      // kilobits of decoded frames during the last second
  int rtt_ms = 0;                                    // last measured round trip, 0 until measured
  int capture_ms = 0, encode_ms = 0, decode_ms = 0;  // of the last frame
  int width = 0, height = 0;                         // of the canvas
  int connections = 0;                               // from the last "session-state"
  bool operator==(const Metrics&) const = default;
};

// Where the session stands, for the window to show.
enum class SessionStatus {
  kConnecting,    // dialling the service and joining
  kRelay,         // frames come through the service
  kTryingDirect,  // the relay works while a direct route is tried
  kDirect,        // frames come over the direct route
  kBusy,          // another viewer controls the host
  kInputFailed,   // the host could not apply input
};

// The host no longer knows the pairing the session offered: the window
// forgets it and asks for the password.
inline const Error kErrUnknownPairing = Error::Sentinel("此设备已不再受信任，请输入访问密码");

// What this viewer proves instead of the password to a host that remembers it.
struct Pairing {
  std::string id;
  Bytes secret;
};

struct Options {
  std::string server_url;  // http, https, ws or wss
  std::string device_id;
  std::string password;
  // Prove the password to the host end to end and seal everything: the
  // service never sees the password or the session. A host that cannot do
  // this is refused rather than sent the password.
  bool e2e = false;
  // End to end only: prove this pairing instead of the password.
  std::optional<Pairing> pairing;
  std::string mode;  // "smooth", "balanced" or "detail"; empty is "balanced"
  bool disable_p2p = false;
  // Empty: public STUN servers.
  std::vector<peertransport::IceServer> ice_servers;

  // Each called on the thread running Run, one at a time; none may block
  // for long. on_frame copies what it needs from the canvas before it
  // returns: the next frame changes it in place.
  std::function<void(const Frame&)> on_frame;
  std::function<void(SessionStatus)> on_status;
  std::function<void(bool controlling, int connections)> on_state;
  std::function<void(const Metrics&)> on_metrics;
  // The host's answer to an AddOwner request.
  std::function<void(const protocol::AddOwnerResult&)> on_add_owner;
  // The host's answer to a PairRequest.
  std::function<void(const protocol::PairResult&)> on_paired;
  // Text copied on the host (end to end only, while this viewer controls).
  std::function<void(std::string text)> on_clipboard;

  // Makes the direct route's peers; without one every attempt falls back to
  // the relay at once.
  peertransport::Factory peers;
  // Extra trust for wss:// and the like; the session sets its own limits.
  net::DialOptions dial;
  // Ticks and the direct-attempt timer follow this clock (default: steady).
  Clock* clock = nullptr;
};

// What the window asks of the host: an input event, a quality change,
// ending the other viewers' sessions (which the relay service carries out),
// adding the signed-in account as an owner (end to end only: the claim
// goes sealed to the host, which presents it to the service), or being
// remembered by the host (end to end only), or the clipboard's text.
// Text copied on this computer, for the host's clipboard (end to end only).
struct ClipboardText {
  std::string text;
};

using Request = std::variant<protocol::Event, protocol::StreamConfig, protocol::InterruptOthers, protocol::AddOwner,
                             protocol::PairRequest, ClipboardText>;

namespace internal {
struct Mailbox;
}

// The viewer's end of one remote-desktop connection through the relay
// service: joins the device, settles the route (direct when both ends allow
// it and the peer comes up, else the relay), decodes and acknowledges
// frames, forwards the window's messages and measures the round trip.
class Session {
 public:
  Session(const Context& parent, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The whole session; call once. No error when it ended because it was
  // closed or the parent context ended.
  Result<void> Run();
  // Queues a request without blocking. A session that cannot keep up is
  // ended rather than buffering without bound.
  void Send(Request request);
  // Ends the session; any thread, any time, any number of times.
  void Close();

 private:
  Options opt_;
  // The session's context and queues, shared with the tasks around it.
  std::shared_ptr<internal::Mailbox> mailbox_;
};

}  // namespace qv::viewer
