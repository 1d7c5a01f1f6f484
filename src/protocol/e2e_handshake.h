#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/cpace.h"
#include "protocol/e2e_records.h"

// The end-to-end handshake between a viewer and a host. It runs through the
// relay, which forwards its four messages without being able to use them:
//
//   viewer → host   e2e_hello    the viewer's nonce (and which pairing, if any)
//   host → viewer   e2e_share    the host's nonce, its CPace element Ya and capabilities
//   viewer → host   e2e_reply    Yb, the viewer's capabilities, the viewer's key confirmation
//   host → viewer   e2e_confirm  the host's key confirmation
//
// The host answers a wrong confirmation with e2e_refused instead, so a viewer
// with the wrong secret never sees anything it could test passwords against.
// Both sides' capabilities are part of the key: a relay that edits them in
// either direction makes the confirmations fail.
namespace qv::protocol::e2e {

inline constexpr int kVersion = 1;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kConfirmationSize = 32;

// A wrong access password or pairing secret (or a relay that changed a
// handshake message in transit: the two cannot be told apart).
inline const Error kErrWrongSecret =
    Error::Sentinel("e2e: key confirmation failed (wrong secret or altered handshake)");

// What a side states about itself. Features are names such as "direct" that
// the other side may rely on once the handshake has bound them.
struct Capabilities {
  int version = kVersion;
  std::vector<std::string> features;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Hello {
  Bytes nonce;
  std::string pairing_id;  // empty: the access password is the secret
};
struct Share {
  Bytes nonce;
  cpace::Point element{};
  Capabilities capabilities;
};
struct Reply {
  cpace::Point element{};
  Capabilities capabilities;
  Bytes confirmation;
};
struct Confirm {
  Bytes confirmation;
};
// Why the host said no; the viewer shows it and stops. kBusy comes only
// after the viewer proved the secret, so it tells a guesser nothing.
struct Refused {
  enum class Reason { kWrongSecret, kBlocked, kUnknownPairing, kBusy };
  Reason reason = Reason::kWrongSecret;
  int64_t retry_after_seconds = 0;  // for kBlocked
};

using HandshakeMessage = std::variant<Hello, Share, Reply, Confirm, Refused>;

std::string Encode(const HandshakeMessage& message);
// Fails for anything but one of the messages above, well formed.
Result<HandshakeMessage> DecodeHandshake(std::string_view text);
// True for the types of the viewer's half of the handshake (hello and
// reply), which the relay passes to the host.
bool IsViewerHandshakeType(std::string_view type);
// The host's half: share, confirm and refused, which the relay passes on.
bool IsHostHandshakeType(std::string_view type);

// What, beyond the secret, both sides must agree on for the keys to match.
struct Binding {
  std::string device_id;
  // The relay's identifier of this viewer's session, or a fixed label on a
  // route without one.
  std::string session_id;
};

// The ordered channels records travel on. Each has a key per direction, and
// so a sequence of its own: records of two channels arrive interleaved in no
// fixed order.
enum class Channel { kRelay, kDirectControl, kDirectFrames };

// The outcome both sides reach: a secret from which every channel's keys
// come, and what the peer stated.
class SessionKeys {
 public:
  enum class Side { kHost, kViewer };
  SessionKeys(Side side, const RecordKey& secret, Capabilities peer)
      : side_(side), secret_(secret), peer_(std::move(peer)) {}

  // The key this side seals with on `channel`, and the one it opens with.
  RecordKey Sending(Channel channel) const;
  RecordKey Receiving(Channel channel) const;
  const Capabilities& peer() const { return peer_; }

 private:
  Side side_;
  RecordKey secret_;
  Capabilities peer_;
};

// The host's side. It answers a hello with a share, then checks the viewer's
// confirmation before it sends its own.
class HostHandshake {
 public:
  static Result<HostHandshake> Accept(const Binding& binding, std::span<const uint8_t> secret, const Capabilities& own,
                                      const Hello& hello);
  HostHandshake(HostHandshake&&) noexcept;
  HostHandshake& operator=(HostHandshake&&) noexcept;
  ~HostHandshake();

  const Share& share() const { return share_; }
  // kErrWrongSecret when the viewer's confirmation does not match; otherwise
  // the confirmation to send back and the session's keys.
  Result<std::pair<Confirm, SessionKeys>> Finish(const Reply& reply);

 private:
  HostHandshake() = default;
  Bytes sid_;
  cpace::Scalar scalar_{};
  Share share_;
};

// The viewer's side: a hello, a reply to the host's share, then the keys once
// the host's confirmation checks out.
class ViewerHandshake {
 public:
  static Result<ViewerHandshake> Start(const Binding& binding, std::span<const uint8_t> secret, const Capabilities& own,
                                       std::string pairing_id = {});
  ViewerHandshake(ViewerHandshake&&) noexcept;
  ViewerHandshake& operator=(ViewerHandshake&&) noexcept;
  ~ViewerHandshake();

  const Hello& hello() const { return hello_; }
  Result<Reply> OnShare(const Share& share);
  // kErrWrongSecret when the host's confirmation does not match.
  Result<SessionKeys> Finish(const Confirm& confirm);

 private:
  ViewerHandshake() = default;
  Binding binding_;
  Bytes secret_;
  Capabilities own_;
  Hello hello_;
  // Set by OnShare.
  Capabilities peer_;
  Bytes expected_confirmation_;
  RecordKey channel_secret_;
  bool replied_ = false;
};

}  // namespace qv::protocol::e2e
