#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/queue.h"
#include "protocol/relay_messages.h"

namespace qv::host {

// Names a peer within one host session. Events carry it with the session ID
// they belong to, so an event of an earlier peer is never taken for the
// current one's, even when a new peer reuses the old one's memory.
using PeerId = uint64_t;

// A text message from the relay connection.
struct RelayText {
  std::string data;
};
// A binary message from the relay connection: an end-to-end record of the
// viewer's, wrapped with its session ID.
struct RelayBinary {
  std::string data;
};
// The relay connection's read failed; the host session ends.
struct ConnectionClosed {
  Error err;
};
// A message from a peer's control channel.
struct DirectText {
  std::string lease;
  PeerId peer = 0;
  std::string data;
};
struct PeerReady {
  std::string lease;
  PeerId peer = 0;
};
// The peer failed, or a frame could not be sent over it.
struct PeerFailed {
  std::string lease;
  PeerId peer = 0;
  Error err;
};
// The answer to the viewer's offer, or why there is none.
struct PeerAnswer {
  std::string lease;
  PeerId peer = 0;
  Result<protocol::SessionDescription> answer;
};
// The host's user ended the viewer session.
struct DisconnectRequested {};
// A key or text the viewer sent could not be typed; a report is due.
struct InputFailed {
  Error err;
};

// The viewer of session `lease` has not finished the end-to-end handshake in time.
struct HandshakeExpired {
  std::string lease;
};
// Another program on this computer copied text.
struct ClipboardCopied {
  std::string text;
};
// The host's user no longer trusts the viewer of this pairing.
struct PairingRemoved {
  std::string pairing_id;
};

using Event = std::variant<RelayText, RelayBinary, ConnectionClosed, DirectText, PeerReady, PeerFailed, PeerAnswer,
                           DisconnectRequested, InputFailed, HandshakeExpired, PairingRemoved, ClipboardCopied>;

inline constexpr std::size_t kEventQueueSize = 64;
using EventQueue = BoundedQueue<Event>;

// Where peer callbacks, the answer task and the frame sender put their
// events. Peers may call back after the session is gone, so they hold this
// rather than the session, and the session disarms it before it goes.
class EventSink {
 public:
  explicit EventSink(std::function<void(Event)> deliver) : emit_(std::move(deliver)) {}

  void Emit(Event ev) {
    std::lock_guard lock(mu_);
    if (emit_) emit_(std::move(ev));
  }
  // Later events are dropped; waits for an Emit in progress.
  void Disarm() {
    std::lock_guard lock(mu_);
    emit_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void(Event)> emit_;
};

}  // namespace qv::host
