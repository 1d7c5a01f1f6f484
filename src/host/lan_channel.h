#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/websocket.h"
#include "protocol/e2e_channels.h"
#include "protocol/e2e_handshake.h"

namespace qv::host {

// The LAN page's connection speaks the same end-to-end handshake as a viewer
// through the service, with the per-run access key as the secret, and then
// every message as a record. The key never travels, so someone listening on
// the network sees neither it nor the screen, and cannot type into a
// connection they did not open. The binding names no device and no service
// session: the nonces of both sides already make each handshake unique.
inline constexpr std::string_view kLanBindingLabel = "lan";
protocol::e2e::Binding LanBinding();

// One end of a LAN page's channel once the key is proven: the host's, made
// by Accept, or the page's (tests speak it from its session keys).
class LanChannel {
 public:
  // Runs the host's half of the handshake on `conn`, which `clock` closes
  // (1008) unless the browser has proven the key within `limit`. Then
  // `admit` decides whether it may in; if not, it is refused as busy. Fails
  // (and has told the browser why, where the handshake says so) on a wrong
  // key, a refusal, a malformed or late handshake, or a closed connection.
  // Wrong keys are not counted: the key is random, and a count would only
  // let anyone on the network keep the owner out.
  static Result<std::unique_ptr<LanChannel>> Accept(std::shared_ptr<net::Connection> conn, std::string key,
                                                    const std::function<bool()>& admit, Clock& clock,
                                                    std::chrono::milliseconds limit);

  LanChannel(std::shared_ptr<net::Connection> conn, std::shared_ptr<protocol::e2e::RecordChannels> records);

  // The next message, opened. A message that is not a record, or a record
  // that does not open, is an error after which the channel must end.
  Result<net::Message> Read();
  // Thread-safe: each seals and sends under the channel's lock.
  Result<void> SendText(std::string_view text);
  Result<void> SendBinary(std::span<const uint8_t> data);
  Result<void> Ping() { return conn_->Ping(); }
  void Close(uint16_t code = 1000, std::string_view reason = {}) { conn_->Close(code, reason); }
  const std::string& RemoteAddress() const { return conn_->RemoteAddress(); }
  // The connection underneath, for what the records do not cover (its close code, raw sends).
  net::Connection& connection() { return *conn_; }

 private:
  Result<void> Seal(protocol::e2e::PayloadKind kind, std::span<const uint8_t> payload);

  std::shared_ptr<net::Connection> conn_;
  std::shared_ptr<protocol::e2e::RecordChannels> records_;
};

}  // namespace qv::host
