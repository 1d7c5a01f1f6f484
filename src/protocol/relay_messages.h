#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace qv::protocol {

// Both sides announce this version, in the registration and in the join.
inline constexpr int32_t kProtocolVersion = 2;
inline constexpr std::string_view kAgentPath = "/ws/agent";
inline constexpr std::string_view kViewerPath = "/ws/viewer";
// Largest message each connection accepts.
inline constexpr std::size_t kAgentReadLimit = 131072;
inline constexpr std::size_t kViewerReadLimit = 4194304;
// Connection timing both ends keep to.
inline constexpr std::chrono::seconds kHandshakeTimeout{45};
inline constexpr std::chrono::seconds kPingInterval{20};
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kWriteDeadline{3};

// A WebRTC session description in its standard JSON form {"type", "sdp"}.
enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };
struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// The way frames travel between host and viewer. ("trying", the viewer's
// state while a direct attempt is pending, never goes on the wire.)
enum class Route { kRelay, kDirect };

// The host's first message on its connection; it carries no "type".
struct Registration {
  std::string device_id;  // empty asks the service to assign one
  std::string password;
  std::string name;
  int32_t protocol = kProtocolVersion;
  bool p2p = true;  // false when the host disabled direct connections
  bool session_frames = true;
  // Proves the host is the one the service issued device_id to; sent only
  // when the host holds one.
  std::string device_secret;
  // The host decides access itself over the end-to-end handshake, and sends
  // no password: the service only pairs and forwards.
  bool e2e = false;
  bool operator==(const Registration&) const = default;
};

// The viewer's first message on its connection; it carries no "type".
struct Join {
  std::string device_id;
  std::string password;
  int32_t protocol = kProtocolVersion;
  std::string mode;  // sent as "balanced" when empty
  bool manage = true;
  bool p2p = true;  // false when the viewer disabled direct connections
  // The viewer sends no password and proves it to the host end to end.
  bool e2e = false;
  bool operator==(const Join&) const = default;
};

// The service's answer to a registration that it accepted.
struct Registered {
  std::string device_id;
  bool session_frames = false;
  // Set only when the service issues a secret for device_id: the host keeps
  // it and presents it at every later registration.
  std::string device_secret;
  bool operator==(const Registered&) const = default;
};

// Messages with a "type". The session ID of the viewer's messages is set only
// when they travel over the direct route's control channel.
struct ViewerJoin {
  std::string session_id;
  std::string mode;
  int32_t protocol = 0;
  bool p2p = false;
  bool operator==(const ViewerJoin&) const = default;
};
struct ViewerGone {
  bool operator==(const ViewerGone&) const = default;
};
// The host ends a viewer session. It names the session, so one that ends
// after the service has already moved on to the next viewer does not end
// that viewer's; empty (older hosts) ends whichever session is current.
struct DisconnectViewer {
  std::string session_id;
  bool operator==(const DisconnectViewer&) const = default;
};
struct P2pOffer {
  std::string session_id;
  SessionDescription data;
  bool operator==(const P2pOffer&) const = default;
};
struct P2pAnswer {
  std::string session_id;
  SessionDescription data;
  bool operator==(const P2pAnswer&) const = default;
};
struct RouteSelect {
  Route route = Route::kRelay;
  std::string session_id;
  bool operator==(const RouteSelect&) const = default;
};
struct RouteReady {
  std::string session_id;
  Route route = Route::kRelay;
  bool operator==(const RouteReady&) const = default;
};
struct LatencyPing {
  uint32_t seq = 0;
  std::string session_id;
  bool operator==(const LatencyPing&) const = default;
};
struct LatencyPong {
  uint32_t seq = 0;
  std::string session_id;
  bool operator==(const LatencyPong&) const = default;
};
struct FrameAck {
  uint32_t seq = 0;
  std::string session_id;
  bool operator==(const FrameAck&) const = default;
};
struct StreamConfig {
  int32_t protocol = kProtocolVersion;
  std::string mode;
  std::string session_id;
  bool operator==(const StreamConfig&) const = default;
};
// An input event: the object without "type" that the input module decodes.
struct InputEvent {
  Json event;  // the whole object as received
  std::string session_id;
  bool operator==(const InputEvent&) const = default;
};
struct InputError {
  std::string msg;
  bool operator==(const InputError&) const = default;
};
struct Ready {
  std::string session_id;
  bool p2p = false;
  bool operator==(const Ready&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};
struct InterruptOthers {
  bool operator==(const InterruptOthers&) const = default;
};
struct SessionState {
  int32_t connections = 0;
  bool controlling = false;
  bool operator==(const SessionState&) const = default;
};
// What a viewer shows for a wrong password and for too many of them, the same
// whether the service checked the password or an end-to-end host did.
inline constexpr const char* kWrongPasswordText = "访问密码错误";
std::string TooManyGuessesText(int64_t retry_after_seconds);

// A fatal refusal; the viewer ends with exactly this text.
struct ServiceError {
  std::string msg;
  bool operator==(const ServiceError&) const = default;
};
// A well-formed message this side does not act on.
struct Other {
  std::string type;
  std::string msg;
  bool operator==(const Other&) const = default;
};

// What the host receives once registered (the envelope), and what the viewer
// receives (its message). Dispatch with std::visit.
using Envelope =
    std::variant<ViewerJoin, ViewerGone, P2pOffer, RouteSelect, LatencyPing, FrameAck, StreamConfig, InputEvent, Other>;
using Message =
    std::variant<Ready, Busy, SessionState, ServiceError, P2pAnswer, RouteReady, LatencyPong, InputError, Other>;

// Decoders ignore unknown members and leave absent ones at their defaults; a
// member of the wrong type, text that is not a JSON object, an unknown session
// description type or route, or an offer or answer without "data" is an error,
// and the caller drops that message.
Result<Envelope> DecodeEnvelope(std::string_view text);
Result<Message> DecodeMessage(std::string_view text);
Result<Registration> DecodeRegistration(std::string_view text);
Result<Join> DecodeJoin(std::string_view text);
// The reply to a registration: anything but "registered" with a device ID is a
// refusal, "registration failed: <msg>".
Result<Registered> DecodeRegistrationReply(std::string_view text);

// What the service itself acts on among the texts it passes between a host
// and its viewers; it forwards everything else untouched.
// The host's disconnect-viewer, if `host_text` is one.
std::optional<DisconnectViewer> DecodeDisconnectViewer(std::string_view host_text);

// What the service does with a text from a viewer in a session: act on it
// itself, pass it to the host, or drop it. Only the session messages a viewer
// sends (the end-to-end handshake's among them) reach the host, so a viewer
// cannot speak for the service.
enum class ViewerTextUse { kInterruptOthers, kForward, kDrop };
ViewerTextUse ClassifyViewerText(std::string_view viewer_text);

// One JSON object per message, as sent on the wire.
std::string Encode(const Registration& m);
std::string Encode(const Join& m);
std::string Encode(const Registered& m);
std::string Encode(const ViewerJoin& m);
std::string Encode(const ViewerGone& m);
std::string Encode(const DisconnectViewer& m);
std::string Encode(const P2pOffer& m);
std::string Encode(const P2pAnswer& m);
std::string Encode(const RouteSelect& m);
std::string Encode(const RouteReady& m);
std::string Encode(const LatencyPing& m);
std::string Encode(const LatencyPong& m);
std::string Encode(const FrameAck& m);
std::string Encode(const StreamConfig& m);
std::string Encode(const InputError& m);
std::string Encode(const Ready& m);
std::string Encode(const Busy& m);
std::string Encode(const InterruptOthers& m);
std::string Encode(const SessionState& m);
std::string Encode(const ServiceError& m);

}  // namespace qv::protocol
