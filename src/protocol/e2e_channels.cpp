/*
 * Builds the sealer and opener for each channel from the session keys, one per direction, and
 * keeps the peer's capabilities.
 */
#include "protocol/e2e_channels.h"

namespace qv::protocol::e2e {

RecordChannels::RecordChannels(const SessionKeys& keys) : peer_(keys.peer()) {
  for (std::size_t i = 0; i < kChannels; ++i) {
    const auto channel = static_cast<Channel>(i);
    outgoing_[i].sealer.emplace(keys.Sending(channel));
    incoming_[i].emplace(keys.Receiving(channel));
  }
}

}  // namespace qv::protocol::e2e
