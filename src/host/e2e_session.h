#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "host/access_guard.h"
#include "host/trusted_viewers.h"
#include "protocol/e2e_channels.h"
#include "protocol/e2e_handshake.h"

namespace qv::host {

// The host's end of one viewer's end-to-end channel. It answers the
// viewer's handshake under the access guard (if any: a random secret that
// cannot be guessed needs none), or with a trusted viewer's pairing secret
// when the viewer names its pairing, and, once both sides have
// confirmed the key, hands out the record channels that seal what the host
// sends and open what the viewer sends. The handshake runs on the viewer
// session's thread.
class E2eSession {
 public:
  enum class State { kWaitingForHello, kWaitingForReply, kEstablished, kRefused };

  // `trusted`: the pairings a viewer may name instead of proving the
  // password; none when null.
  E2eSession(AccessGuard* guard, protocol::e2e::Binding binding, std::string password, protocol::e2e::Capabilities own,
             TrustedViewers* trusted = nullptr);

  // What a handshake text from the viewer led to: the text to send back, if
  // any, and, when the viewer was refused, why (for the log and the window).
  struct Step {
    std::optional<std::string> reply;
    std::optional<Error> refused;
    // Set when this failure paused password handshakes, for how long.
    std::optional<Clock::duration> paused_for;
  };
  Step OnHandshake(std::string_view text);

  State state() const { return state_; }
  // The pairing the viewer proved, once established; empty when it proved
  // the password.
  const std::string& pairing_id() const { return pairing_id_; }
  // Set once established; shared with whoever seals frames.
  const std::shared_ptr<protocol::e2e::RecordChannels>& channels() const { return channels_; }

 private:
  Step Refuse(protocol::e2e::Refused refusal, Error why);
  // The refusal to send while the guard pauses handshakes, if it does.
  std::optional<Step> RefuseIfPaused();

  AccessGuard* guard_;
  const protocol::e2e::Binding binding_;
  std::string password_;
  const protocol::e2e::Capabilities own_;
  TrustedViewers* trusted_;
  std::string pairing_id_;  // named in the viewer's hello
  State state_ = State::kWaitingForHello;
  std::optional<protocol::e2e::HostHandshake> handshake_;
  std::shared_ptr<protocol::e2e::RecordChannels> channels_;
};

}  // namespace qv::host
