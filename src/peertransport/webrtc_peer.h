#pragma once

#include <memory>

#include "base/error.h"
#include "peertransport/peer.h"

namespace qv::peertransport {

// A peer on the process's WebRTC stack; fits Factory. The stack (one factory
// and its network, worker and signaling threads) is made on first use.
Result<std::shared_ptr<Peer>> NewPeer(bool creates_channels, Options options);

// NewPeer kept to loopback with no STUN server, whatever the caller asks:
// for tests and benchmarks whose both ends run on this machine.
Factory LoopbackPeers();

}  // namespace qv::peertransport
