/*
 * Routes one frame by the current send target: straight to a direct peer, dropped while a route is
 * being tried, or over the relay, wrapped with the viewer's lease when session frames are on.
 */
#include "host/frame_sender.h"

#include "protocol/frame.h"

namespace qv::host {

Result<void> FrameSender::Send(std::span<const uint8_t> frame) {
  SendTarget target = state_.Get();
  switch (target.route) {
    case SendRoute::kDirect:
      if (target.peer) {
        // A failed direct send is reported as PeerFailed, and the frame still counts as sent.
        if (auto r = target.peer->SendFrame(frame); !r) {
          sink_->Emit(PeerFailed{target.lease, target.peer_id, r.error()});
        }
        return {};
      }
      break;
    case SendRoute::kTrying:
      return {};
    case SendRoute::kRelay:
      break;
  }
  if (!session_frames_) return send_binary_(frame);
  // No viewer to address the frame to.
  if (target.lease.empty()) return {};
  if (auto r = protocol::WrapFrame(target.lease, frame, wrapped_); !r) return r;
  return send_binary_(wrapped_);
}

}  // namespace qv::host
