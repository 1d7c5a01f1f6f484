#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/websocket.h"
#include "protocol/e2e_channels.h"

namespace qv::test {

// A LAN page's end of the channel for tests and benchmarks, as the page's
// script does it: it proves the access key in the end-to-end handshake, then
// seals what it sends and opens what it reads, behind net::Connection's names.
class LanClient {
 public:
  // Dials `url` ("ws://host:port/ws") with `options`, then joins.
  static Result<std::unique_ptr<LanClient>> Connect(const std::string& url, std::string_view key,
                                                    const net::DialOptions& options = {});
  // Runs the handshake on a connection already open. Fails with the host's
  // refusal ("lan: refused: busy", "... wrong key", "... paused") or with
  // what else went wrong.
  static Result<std::unique_ptr<LanClient>> Join(std::shared_ptr<net::Connection> conn, std::string_view key);

  Result<net::Message> Read();
  Result<void> SendText(std::string_view text);
  Result<void> SendBinary(std::span<const uint8_t> data);
  void Close() { conn_->Close(); }
  // The connection underneath, for what the records do not cover (its close code, raw sends).
  net::Connection& connection() { return *conn_; }

 private:
  LanClient(std::shared_ptr<net::Connection> conn, std::unique_ptr<protocol::e2e::RecordChannels> records)
      : conn_(std::move(conn)), records_(std::move(records)) {}

  std::shared_ptr<net::Connection> conn_;
  std::unique_ptr<protocol::e2e::RecordChannels> records_;
};

}  // namespace qv::test
