#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "host/relay_events.h"
#include "peertransport/peer.h"
#include "protocol/e2e_channels.h"

namespace qv::host {

// Where frames go: through the service, nowhere while a direct attempt is
// pending, or over the peer.
enum class SendRoute { kRelay, kTrying, kDirect };

struct SendTarget {
  SendRoute route = SendRoute::kRelay;
  std::shared_ptr<peertransport::Peer> peer;
  PeerId peer_id = 0;
  std::string lease;  // the session ID frames are wrapped with
  // Set once the viewer's end-to-end handshake has confirmed the keys; from
  // then on everything for the viewer goes as sealed records.
  std::shared_ptr<protocol::e2e::RecordChannels> records;
};

// Written by the state machine, read by the sender for every message.
class SenderState {
 public:
  void Set(SendTarget target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  SendTarget Get() const {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  mutable std::mutex mu_;
  SendTarget target_;
};

// Sends what the host has for its viewer on the route in force: the stream
// loop's frames and the texts of the stream loop and the state machine.
// With end-to-end keys each becomes a record; through the service it is then
// binary, wrapped with the lease like a frame, so the service can route it
// but not read it. The lock is held only to copy the target.
class ViewerSender {
 public:
  using SendBinary = std::function<Result<void>(std::span<const uint8_t>)>;
  using SendPlainText = std::function<Result<void>(std::string_view)>;

  // `session_frames`: the service asked for frames wrapped with their lease.
  ViewerSender(const SenderState& state, bool session_frames, SendPlainText send_text, SendBinary send_binary,
               std::shared_ptr<EventSink> sink)
      : state_(state),
        session_frames_(session_frames),
        send_text_(std::move(send_text)),
        send_binary_(std::move(send_binary)),
        sink_(std::move(sink)) {}

  // On the stream loop's thread. A failure on the peer is reported as a
  // PeerFailed event, not to the stream loop, so the session falls back to
  // relay instead of ending.
  Result<void> Send(std::span<const uint8_t> frame);

  // A text for the viewer through the service; any thread.
  Result<void> SendText(std::string_view text);

 private:
  Result<void> SendThroughService(const SendTarget& target, std::span<const uint8_t> message, Bytes& wrapped);

  const SenderState& state_;
  const bool session_frames_;
  SendPlainText send_text_;
  SendBinary send_binary_;
  std::shared_ptr<EventSink> sink_;
  Bytes wrapped_;  // the stream loop's, reused so steady streaming allocates nothing
};

}  // namespace qv::host
