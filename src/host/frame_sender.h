#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "peertransport/peer.h"
#include "host/relay_events.h"

namespace qv::host {

// Where frames go: through the service, nowhere while a direct attempt is
// pending, or over the peer.
enum class SendRoute { kRelay, kTrying, kDirect };

struct SendTarget {
  SendRoute route = SendRoute::kRelay;
  std::shared_ptr<peertransport::Peer> peer;
  PeerId peer_id = 0;
  std::string lease;  // the session ID frames are wrapped with
};

// Written by the state machine, read by the frame sender for every frame.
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

// Sends each frame of the stream loop on the route in force. Runs on the
// stream loop's thread; the lock is held only to copy the target.
class FrameSender {
 public:
  using SendBinary = std::function<Result<void>(std::span<const uint8_t>)>;

  // `session_frames`: the service asked for frames wrapped with their lease.
  FrameSender(const SenderState& state, bool session_frames, SendBinary send_binary, std::shared_ptr<EventSink> sink)
      : state_(state), session_frames_(session_frames), send_binary_(std::move(send_binary)), sink_(std::move(sink)) {}

  // A failure on the peer is reported as a PeerFailed event, not to the
  // stream loop, so the session falls back to relay instead of ending.
  Result<void> Send(std::span<const uint8_t> frame);

 private:
  const SenderState& state_;
  const bool session_frames_;
  SendBinary send_binary_;
  std::shared_ptr<EventSink> sink_;
  Bytes wrapped_;  // reused, so steady streaming allocates nothing
};

}  // namespace qv::host
