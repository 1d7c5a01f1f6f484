/*
 * Sends the host's frames and texts to the viewer, using a snapshot of the SenderState target
 * copied once per message. Frames go over the peer on the direct route, nowhere while trying, and
 * through the service otherwise. With record channels every payload is sealed first and, through
 * the service, wrapped with the lease.
 */
#include "host/viewer_sender.h"

#include "protocol/frame.h"

namespace qv::host {

namespace e2e = protocol::e2e;

Result<void> ViewerSender::Send(std::span<const uint8_t> frame) {
  SendTarget target = state_.Get();
  switch (target.route) {
    case SendRoute::kDirect:
      // Direct with no peer falls through to the service.
      if (target.peer) {
        auto sent = e2e::SendOn(target.records.get(), e2e::Channel::kDirectFrames, e2e::PayloadKind::kBinary, frame,
                                [&](std::span<const uint8_t> bytes) { return target.peer->SendFrame(bytes); });
        // Reported as an event and answered with success, so the stream loop carries on.
        if (!sent) sink_->Emit(PeerFailed{target.lease, target.peer_id, sent.error()});
        return {};
      }
      break;
    case SendRoute::kTrying:
      return {};
    case SendRoute::kRelay:
      break;
  }
  return e2e::SendOn(target.records.get(), e2e::Channel::kRelay, e2e::PayloadKind::kBinary, frame,
                     [&](std::span<const uint8_t> message) { return SendThroughService(target, message, wrapped_); });
}

Result<void> ViewerSender::SendText(std::string_view text) {
  SendTarget target = state_.Get();
  // Before the keys are confirmed, texts go in the clear through the plain-text sender.
  if (!target.records) return send_text_(text);
  // Small, and sent from other threads than the stream loop: a buffer of its own.
  Bytes wrapped;
  return target.records->Seal(
      e2e::Channel::kRelay, e2e::PayloadKind::kText, AsBytes(text),
      [&](std::span<const uint8_t> record) { return SendThroughService(target, record, wrapped); });
}

Result<void> ViewerSender::SendThroughService(const SendTarget& target, std::span<const uint8_t> message,
                                              Bytes& wrapped) {
  // Without session framing the message goes unwrapped.
  if (!session_frames_) return send_binary_(message);
  // No viewer to address the message to.
  if (target.lease.empty()) return {};
  if (auto r = protocol::WrapFrame(target.lease, message, wrapped); !r) return r;
  return send_binary_(wrapped);
}

}  // namespace qv::host
