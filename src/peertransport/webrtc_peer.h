#pragma once

#include <memory>

#include "base/error.h"
#include "peertransport/peer.h"

namespace qv::peertransport {

// A peer on the process's WebRTC stack; fits Factory. The stack (one factory
// and its network, worker and signaling threads) is made on first use.
Result<std::shared_ptr<Peer>> NewPeer(bool creates_channels, Options options);

}  // namespace qv::peertransport
