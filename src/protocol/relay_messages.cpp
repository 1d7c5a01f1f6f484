/*
 * Encodes and decodes the JSON messages exchanged with the relay service: registration and join,
 * the viewer's and the host's session messages, and helpers that sort texts passing between them.
 * Decoding parses one object and reads its "type", then fills a record through Fields, which
 * chains member reads and keeps the first error; unknown types fall back to Other. Encoding builds
 * each object directly. It uses ordered_json where members follow the protocol's order and Json
 * where they go in name order, and every Encode dumps through Dump, so bad UTF-8 is replaced
 * instead of thrown.
 */
#include "protocol/relay_messages.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol/e2e_handshake.h"

namespace qv::protocol {
namespace {

// Members go out in the order the protocol lists them.
using OJson = nlohmann::ordered_json;

// Invalid UTF-8 in a text field becomes U+FFFD instead of throwing.
template <typename AnyJson>
std::string Dump(const AnyJson& obj) {
  return obj.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

// Declared here first so that the Fields overload for a session description can call it.
Result<SessionDescription> DecodeSessionDescription(const Json& obj);

// Reads members in turn and keeps the first failure.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}

  // Once an error is held, every later call is skipped, so f("a", x)("b", y) reports the problem
  // in "a" and leaves y unread.
  template <typename T>
  Fields& operator()(std::string_view key, T& out) {
    if (!error_) Keep(ReadField(obj_, key, out));
    return *this;
  }
  // Unlike the plain fields, a session description that is missing or null is an error, and a
  // failure inside it is wrapped with the member's name.
  Fields& operator()(std::string_view key, SessionDescription& out) {
    if (error_) return *this;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      error_ = Error::Format("{} is missing", key);
      return *this;
    }
    auto d = DecodeSessionDescription(*it);
    if (!d) {
      error_ = Error::Wrap(key, d.error());
      return *this;
    }
    out = std::move(*d);
    return *this;
  }
  // Only the two texts "relay" and "direct" are accepted; any other string sets an error naming
  // the member.
  Fields& operator()(std::string_view key, Route& out) {
    if (error_) return *this;
    std::string text;
    if (!Keep(ReadField(obj_, key, text))) return *this;
    if (text == "relay") {
      out = Route::kRelay;
    } else if (text == "direct") {
      out = Route::kDirect;
    } else {
      error_ = Error::Format("{} is not relay or direct", key);
    }
    return *this;
  }

  template <typename T>
  Result<T> Finish(T value) {
    if (error_) return Fail(*error_);
    return value;
  }

 private:
  bool Keep(const Result<void>& r) {
    if (!r) error_ = r.error();
    return r.has_value();
  }

  const Json& obj_;
  std::optional<Error> error_;
};

OJson ToJson(const SessionDescription& d) {
  // The names are indexed by the enum's underlying value, so this list must stay in the order of
  // SdpType's values.
  static constexpr const char* kTypes[] = {"offer", "pranswer", "answer", "rollback"};
  return OJson{{"type", kTypes[static_cast<int>(d.type)]}, {"sdp", d.sdp}};
}

Result<SessionDescription> DecodeSessionDescription(const Json& obj) {
  if (!obj.is_object()) return Fail("session description is not a JSON object");
  std::string type;
  SessionDescription d;
  Fields f(obj);
  f("type", type)("sdp", d.sdp);
  // Finish is used here only to pick up a failure from either member before the type is mapped.
  auto checked = f.Finish(0);
  if (!checked) return Fail(checked.error());
  if (type == "offer") {
    d.type = SdpType::kOffer;
  } else if (type == "pranswer") {
    d.type = SdpType::kPranswer;
  } else if (type == "answer") {
    d.type = SdpType::kAnswer;
  } else if (type == "rollback") {
    d.type = SdpType::kRollback;
  } else {
    return Fail("type is not offer, pranswer, answer or rollback");
  }
  return d;
}

Result<Json> ParseObject(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail("message is not a JSON object");
  return std::move(*json);
}

// The message's "type", or nothing when it has none.
Result<std::optional<std::string>> TypeOf(const Json& obj) {
  std::string type;
  auto it = obj.find("type");
  // Missing and null both mean no type. DecodeEnvelope reads that as an input event, and
  // DecodeMessage turns it into the empty type.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  // A type that is present but is not a string is an error, through ReadField.
  if (auto r = ReadField(obj, "type", type); !r) return Fail(r.error());
  return std::optional<std::string>(std::move(type));
}

Result<Other> DecodeOther(const Json& obj, std::string type) {
  Other m{.type = std::move(type)};
  // Only msg is read; the rest of an unknown message is dropped.
  return Fields(obj)("msg", m.msg).Finish(std::move(m));
}

// Widens a decoded record into the variant that holds it.
template <typename Variant, typename T>
Result<Variant> As(Result<T> r) {
  if (!r) return Fail(r.error());
  return Variant(std::move(*r));
}

template <typename AnyJson>
void SetIfAny(AnyJson& obj, const char* key, const std::string& value) {
  // An empty string is left out of the object instead of being sent as "".
  if (!value.empty()) obj[key] = value;
}

// Any route other than kDirect is written as relay.
const char* RouteText(Route r) { return r == Route::kDirect ? "direct" : "relay"; }

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  auto type = TypeOf(*obj);
  if (!type) return Fail(type.error());
  Fields f(*obj);
  // An object with no type is an input event: the whole object is kept as the event, and only
  // sessionId is read from it.
  if (!*type) {
    InputEvent m{.event = *obj};
    return As<Envelope>(f("sessionId", m.session_id).Finish(std::move(m)));
  }
  const std::string& t = **type;
  if (t == "viewer-join") {
    ViewerJoin m;
    return As<Envelope>(f("sessionId", m.session_id)("mode", m.mode)("protocol", m.protocol)("p2p", m.p2p).Finish(m));
  }
  // Members other than the type are not read.
  if (t == "viewer-gone") return Envelope(ViewerGone{});
  if (t == "p2p-offer") {
    P2pOffer m;
    return As<Envelope>(f("sessionId", m.session_id)("data", m.data).Finish(std::move(m)));
  }
  if (t == "route-select") {
    RouteSelect m;
    return As<Envelope>(f("route", m.route)("sessionId", m.session_id).Finish(m));
  }
  if (t == "latency-ping") {
    LatencyPing m;
    return As<Envelope>(f("seq", m.seq)("sessionId", m.session_id).Finish(m));
  }
  if (t == "frame-ack") {
    FrameAck m;
    return As<Envelope>(f("seq", m.seq)("sessionId", m.session_id).Finish(m));
  }
  if (t == "stream-config") {
    StreamConfig m;
    return As<Envelope>(f("protocol", m.protocol)("mode", m.mode)("sessionId", m.session_id).Finish(m));
  }
  // Any other type, including those only the host sends, becomes Other with its msg.
  return As<Envelope>(DecodeOther(*obj, t));
}

Result<Message> DecodeMessage(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  auto type = TypeOf(*obj);
  if (!type) return Fail(type.error());
  // A missing type becomes the empty string, which matches none of the names below, so the message
  // decodes as Other with an empty type.
  const std::string t = type->value_or("");
  Fields f(*obj);
  if (t == "ready") {
    Ready m;
    return As<Message>(f("sessionId", m.session_id)("p2p", m.p2p).Finish(m));
  }
  if (t == "busy") return Message(Busy{});
  if (t == "session-state") {
    SessionState m;
    return As<Message>(f("connections", m.connections)("controlling", m.controlling).Finish(m));
  }
  if (t == "error") {
    ServiceError m;
    return As<Message>(f("msg", m.msg).Finish(m));
  }
  if (t == "p2p-answer") {
    P2pAnswer m;
    return As<Message>(f("sessionId", m.session_id)("data", m.data).Finish(std::move(m)));
  }
  if (t == "route-ready") {
    RouteReady m;
    return As<Message>(f("sessionId", m.session_id)("route", m.route).Finish(m));
  }
  if (t == "latency-pong") {
    LatencyPong m;
    return As<Message>(f("seq", m.seq)("sessionId", m.session_id).Finish(m));
  }
  if (t == "input-error") {
    InputError m;
    return As<Message>(f("msg", m.msg).Finish(m));
  }
  return As<Message>(DecodeOther(*obj, t));
}

Result<Registration> DecodeRegistration(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  Registration m;
  return Fields(*obj)("deviceId", m.device_id)("password", m.password)("name", m.name)("protocol", m.protocol)(
             "p2p", m.p2p)("sessionFrames", m.session_frames)("deviceSecret", m.device_secret)("e2e", m.e2e)
      .Finish(std::move(m));
}

Result<Join> DecodeJoin(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  Join m;
  return Fields(*obj)("deviceId", m.device_id)("password", m.password)("protocol", m.protocol)("mode", m.mode)(
             "manage", m.manage)("p2p", m.p2p)("e2e", m.e2e)
      .Finish(std::move(m));
}

Result<Registered> DecodeRegistrationReply(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  std::string type;
  std::string msg;
  Registered m;
  auto read = Fields(*obj)("type", type)("msg", msg)("deviceId", m.device_id)("sessionFrames", m.session_frames)(
                  "deviceSecret", m.device_secret)
                  .Finish(std::move(m));
  if (!read) return Fail(read.error());
  // A reply counts as success only with type "registered" and a device ID. Otherwise the service's
  // msg, which may be empty, goes into the error.
  if (type != "registered" || read->device_id.empty()) return Fail("registration failed: " + msg);
  return read;
}

std::string Encode(const Registration& m) {
  OJson obj{{"deviceId", m.device_id}, {"password", m.password}, {"name", m.name},
            {"protocol", m.protocol},  {"p2p", m.p2p},           {"sessionFrames", m.session_frames}};
  // deviceSecret is sent only when set, and e2e only when true, so the object has no member at all
  // for an unset secret or a false e2e.
  SetIfAny(obj, "deviceSecret", m.device_secret);
  if (m.e2e) obj["e2e"] = true;
  return Dump(obj);
}

// An empty mode is sent as "balanced", and e2e appears only when true.
std::string Encode(const Join& m) {
  OJson obj{{"deviceId", m.device_id}, {"password", m.password},
            {"protocol", m.protocol},  {"mode", m.mode.empty() ? "balanced" : m.mode},
            {"manage", m.manage},      {"p2p", m.p2p}};
  if (m.e2e) obj["e2e"] = true;
  return Dump(obj);
}

std::string Encode(const Registered& m) {
  OJson obj{{"type", "registered"}, {"deviceId", m.device_id}, {"sessionFrames", m.session_frames}};
  SetIfAny(obj, "deviceSecret", m.device_secret);
  return Dump(obj);
}

std::string Encode(const ViewerJoin& m) {
  return Dump(OJson{{"type", "viewer-join"},
                    {"sessionId", m.session_id},
                    {"mode", m.mode},
                    {"protocol", m.protocol},
                    {"p2p", m.p2p}});
}

std::string Encode(const ViewerGone&) { return Dump(OJson{{"type", "viewer-gone"}}); }

std::string Encode(const DisconnectViewer& m) {
  OJson j{{"type", "disconnect-viewer"}};
  // With no session ID the member is left out, and DecodeDisconnectViewer then yields an empty ID.
  if (!m.session_id.empty()) j["sessionId"] = m.session_id;
  return Dump(j);
}

std::string Encode(const P2pOffer& m) {
  return Dump(OJson{{"type", "p2p-offer"}, {"sessionId", m.session_id}, {"data", ToJson(m.data)}});
}

std::string Encode(const P2pAnswer& m) {
  return Dump(OJson{{"type", "p2p-answer"}, {"sessionId", m.session_id}, {"data", ToJson(m.data)}});
}

std::string Encode(const RouteSelect& m) {
  return Dump(OJson{{"type", "route-select"}, {"route", RouteText(m.route)}, {"sessionId", m.session_id}});
}

std::string Encode(const RouteReady& m) {
  return Dump(OJson{{"type", "route-ready"}, {"sessionId", m.session_id}, {"route", RouteText(m.route)}});
}

// What viewers send goes with its keys in name order, as viewers always have.
std::string Encode(const LatencyPing& m) {
  Json obj{{"type", "latency-ping"}, {"seq", m.seq}};
  SetIfAny(obj, "sessionId", m.session_id);
  return Dump(obj);
}

std::string Encode(const LatencyPong& m) {
  // The reply goes out in protocol order (type, seq, then sessionId), unlike the ping it answers.
  OJson obj{{"type", "latency-pong"}, {"seq", m.seq}};
  SetIfAny(obj, "sessionId", m.session_id);
  return Dump(obj);
}

std::string Encode(const FrameAck& m) {
  // Json sorts its keys, so this becomes {"seq":3,"sessionId":"ab","type":"frame-ack"}.
  Json obj{{"type", "frame-ack"}, {"seq", m.seq}};
  SetIfAny(obj, "sessionId", m.session_id);
  return Dump(obj);
}

std::string Encode(const StreamConfig& m) {
  // The keys are sorted the same way: mode, protocol, sessionId, type.
  Json obj{{"type", "stream-config"}, {"protocol", m.protocol}, {"mode", m.mode}};
  SetIfAny(obj, "sessionId", m.session_id);
  return Dump(obj);
}

std::string Encode(const InputError& m) { return Dump(OJson{{"type", "input-error"}, {"msg", m.msg}}); }

std::string Encode(const Ready& m) {
  return Dump(OJson{{"type", "ready"}, {"sessionId", m.session_id}, {"p2p", m.p2p}});
}

std::string Encode(const Busy&) { return Dump(OJson{{"type", "busy"}}); }

std::string Encode(const InterruptOthers&) { return Dump(OJson{{"type", "interrupt-others"}}); }

std::string Encode(const SessionState& m) {
  return Dump(OJson{{"type", "session-state"}, {"connections", m.connections}, {"controlling", m.controlling}});
}

// The retry delay goes into a text for the user as a whole number of seconds.
std::string TooManyGuessesText(int64_t retry_after_seconds) {
  return "密码错误次数过多，请在 " + std::to_string(retry_after_seconds) + " 秒后重试";
}

std::string Encode(const ServiceError& m) { return Dump(OJson{{"type", "error"}, {"msg", m.msg}}); }

namespace {

// False for a text that is not an object, has no type, or has a type that is not a string, and for
// any type other than want.
bool HasType(std::string_view text, std::string_view want) {
  auto obj = ParseObject(text);
  if (!obj) return false;
  auto type = TypeOf(*obj);
  return type && *type == want;
}

}  // namespace

std::optional<DisconnectViewer> DecodeDisconnectViewer(std::string_view host_text) {
  if (!HasType(host_text, "disconnect-viewer")) return std::nullopt;
  DisconnectViewer m;
  // A malformed session ID names no session: the current one ends, as before.
  (void)ReadField(ParseObject(host_text).value(), "sessionId", m.session_id);
  return m;
}
// Decides what happens to a text from a viewer. A text that does not parse as an object, or whose
// type is not a string, is dropped.
ViewerTextUse ClassifyViewerText(std::string_view viewer_text) {
  auto obj = ParseObject(viewer_text);
  if (!obj) return ViewerTextUse::kDrop;
  auto type = TypeOf(*obj);
  if (!type) return ViewerTextUse::kDrop;
  if (!*type) return ViewerTextUse::kForward;  // an input event
  static constexpr std::string_view kToHost[] = {"p2p-offer", "route-select",  "latency-ping",
                                                 "frame-ack", "stream-config", "stream-start"};
  // interrupt-others gets its own use instead of being forwarded.
  if (**type == "interrupt-others") return ViewerTextUse::kInterruptOthers;
  if (std::ranges::find(kToHost, **type) != std::end(kToHost)) return ViewerTextUse::kForward;
  // Of the remaining types, only the viewer's handshake messages (hello and reply) pass; every
  // other type, known or not, is dropped.
  return e2e::IsViewerHandshakeType(**type) ? ViewerTextUse::kForward : ViewerTextUse::kDrop;
}

}  // namespace qv::protocol
