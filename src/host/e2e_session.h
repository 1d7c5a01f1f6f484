#pragma once

#include <array>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "host/access_guard.h"
#include "protocol/e2e_handshake.h"
#include "protocol/e2e_records.h"

namespace qv::host {

// The host's end of one viewer's end-to-end channel. It answers the
// viewer's handshake under the access guard and, once both sides have
// confirmed the key, seals what the host sends and opens what the viewer
// sends, a sequence per channel.
//
// The handshake runs on the viewer session's thread. Seal may be called from
// any thread (the stream loop sends frames while the session sends control
// messages): sealing and sending happen under the channel's lock, so records
// leave in the order of their numbers.
class E2eSession {
 public:
  enum class State { kWaitingForHello, kWaitingForReply, kEstablished, kRefused };

  E2eSession(AccessGuard& guard, protocol::e2e::Binding binding, std::string password,
             protocol::e2e::Capabilities own);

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

  // Seals `payload` for `channel` and hands the record to `send` under the
  // channel's lock; fails when the channel is not established.
  template <typename Send>
  auto Seal(protocol::e2e::Channel channel, protocol::e2e::PayloadKind kind, std::span<const uint8_t> payload,
            Send&& send) -> decltype(send(std::span<const uint8_t>{})) {
    Outgoing& out = outgoing_[static_cast<std::size_t>(channel)];
    std::lock_guard lock(out.mu);
    if (!out.sealer) return Fail("e2e: the channel is not established");
    const Bytes record = out.sealer->Seal(kind, payload);
    return send(std::span<const uint8_t>(record));
  }

  // Opens a record the viewer sent on `channel`. An error ends the session.
  Result<protocol::e2e::Payload> Open(protocol::e2e::Channel channel, std::span<const uint8_t> record);

 private:
  static constexpr std::size_t kChannels = 3;
  struct Outgoing {
    std::mutex mu;
    std::optional<protocol::e2e::RecordSealer> sealer;
  };

  Step Refuse(protocol::e2e::Refused refusal, Error why);

  AccessGuard& guard_;
  const protocol::e2e::Binding binding_;
  std::string password_;
  const protocol::e2e::Capabilities own_;
  State state_ = State::kWaitingForHello;
  std::optional<protocol::e2e::HostHandshake> handshake_;
  std::array<Outgoing, kChannels> outgoing_;
  std::array<std::optional<protocol::e2e::RecordOpener>, kChannels> incoming_;
};

}  // namespace qv::host
