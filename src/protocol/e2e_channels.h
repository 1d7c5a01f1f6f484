#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "protocol/e2e_handshake.h"
#include "protocol/e2e_records.h"

namespace qv::protocol::e2e {

// Both directions of every channel of one established session, for either
// side. Sealing may happen on several threads (a host's stream loop sends
// frames while its session sends control messages): Seal hands the record to
// `send` under the channel's lock, so records leave in the order of their
// numbers. Each channel is opened on one thread only.
class RecordChannels {
 public:
  explicit RecordChannels(const SessionKeys& keys);
  RecordChannels(const RecordChannels&) = delete;
  RecordChannels& operator=(const RecordChannels&) = delete;

  template <typename Send>
  auto Seal(Channel channel, PayloadKind kind, std::span<const uint8_t> payload, Send&& send)
      -> decltype(send(std::span<const uint8_t>{})) {
    Outgoing& out = outgoing_[static_cast<std::size_t>(channel)];
    std::lock_guard lock(out.mu);
    const Bytes record = out.sealer->Seal(kind, payload);
    return send(std::span<const uint8_t>(record));
  }

  // An error means the channel, and so the session, must end.
  Result<Payload> Open(Channel channel, std::span<const uint8_t> record) {
    return incoming_[static_cast<std::size_t>(channel)]->Open(record);
  }

  const Capabilities& peer() const { return peer_; }

 private:
  static constexpr std::size_t kChannels = 3;
  struct Outgoing {
    std::mutex mu;
    std::optional<RecordSealer> sealer;
  };
  std::array<Outgoing, kChannels> outgoing_;
  std::array<std::optional<RecordOpener>, kChannels> incoming_;
  Capabilities peer_;
};

// Hands `payload` to `send` as it is when there are no keys (a session in the
// clear), else as the next record of `channel`.
template <typename Send>
auto SendOn(RecordChannels* records, Channel channel, PayloadKind kind, std::span<const uint8_t> payload, Send&& send)
    -> decltype(send(std::span<const uint8_t>{})) {
  if (records == nullptr) return send(payload);
  return records->Seal(channel, kind, payload, std::forward<Send>(send));
}

}  // namespace qv::protocol::e2e
