#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/relay_messages.h"

namespace qv::peertransport {

// A STUN or TURN server handed to the peer connection.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// Public STUN servers both ends use when none are configured; any would do.
inline std::vector<IceServer> DefaultIceServers() {
  return {{.urls = {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"}}};
}

// Largest control message, in either direction.
inline constexpr size_t kMaxControlMessage = 16384;

// Callbacks arrive on the transport's own threads and must not block for long.
struct Options {
  std::vector<IceServer> ice_servers;
  // Gathers loopback candidates only, so that no packet leaves the machine;
  // only tests on 127.0.0.1 set it.
  bool allow_loopback = false;
  // How long SendFrame may wait for the media channel's send buffer to drain
  // before it gives the frame up as stalled.
  std::chrono::milliseconds frame_deadline{2000};
  // Once, when both data channels are open.
  std::function<void()> on_ready;
  // At most once, on the first failure, never after Close.
  std::function<void(const Error& cause)> on_failure;
  // Each complete desktop frame received on the media channel.
  std::function<void(std::vector<uint8_t> frame)> on_frame;
  // Each message received on the control channel.
  std::function<void(std::string message)> on_control;
};

// One direct connection between a viewer and a host: a media channel for
// desktop frames and a control channel for small JSON messages. All members
// are thread-safe.
class Peer {
 public:
  virtual ~Peer() = default;

  // The offering side: creates an offer and returns the complete local
  // description, every gathered candidate included. Ends early like Answer.
  virtual Result<protocol::SessionDescription> Offer(const Context& ctx) = 0;
  // The answering side: accepts the viewer's offer and returns the complete
  // local answer, every gathered candidate included. Ends early with the
  // context's error, or "peer closed" once Close was called.
  virtual Result<protocol::SessionDescription> Answer(const Context& ctx,
                                                      const protocol::SessionDescription& offer) = 0;
  // The offering side: applies the host's answer ("expected answer" when it
  // is of another type).
  virtual Result<void> AcceptAnswer(const protocol::SessionDescription& answer) = 0;
  // Both channels exist and are open.
  virtual bool IsOpen() = 0;
  virtual Result<void> SendControl(std::span<const uint8_t> message) = 0;
  // Sends one desktop frame, cut into chunks on the media channel.
  virtual Result<void> SendFrame(std::span<const uint8_t> frame) = 0;
  // Idempotent; safe from any thread, a callback included.
  virtual void Close() = 0;
};

// Makes a peer; `creates_channels` is true on the offering side (the viewer)
// and false on the answering side (the host), which receives the channels.
using Factory = std::function<Result<std::shared_ptr<Peer>>(bool creates_channels, Options options)>;

// What creating a peer fails with when the build has no transport for it.
inline const Error kUnavailable = Error::Sentinel("transport: direct connections are not available in this build");

}  // namespace qv::peertransport
