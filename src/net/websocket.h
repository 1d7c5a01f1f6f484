#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::net {

// Ends of a connection that callers may want to tell apart: the peer or we
// closed it (kClosed), or a deadline passed (kTimeout).
inline const Error kClosed = Error::New("websocket closed");
inline const Error kTimeout = Error::New("i/o timeout");
// The opening handshake of a dial did not finish in time.
inline const Error kHandshakeTimeout = Error::New("handshake timed out");

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data;
};

struct ConnectionOptions {
  // Largest message a read accepts; a bigger one fails the read and the peer
  // sees close code 1009.
  std::size_t read_message_max = 16 * 1024 * 1024;
  // Frame buffer for outgoing data (the server upgrade uses 32,768 bytes).
  std::size_t write_buffer_bytes = 32 * 1024;
  // Every send (message or ping) must finish within this time or the
  // connection is torn down.
  std::chrono::milliseconds write_timeout{3000};
  // When above zero, the connection is torn down once nothing at all (no
  // message, ping or pong) has arrived for this long while reading; the read
  // then fails with kTimeout.
  std::chrono::milliseconds idle_timeout{0};
};

namespace internal {
class ConnectionImpl;
}

// One WebSocket connection, client or server side. Thread-safe: any thread
// may Send or Close; one reader thread calls Read. Sends are serialised, so
// each message goes out whole and only one writer is on the wire at a time.
// Messages go out unfragmented.
class Connection {
 public:
  explicit Connection(std::shared_ptr<internal::ConnectionImpl> impl);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Blocks until the whole message is written or the write deadline passes
  // (kTimeout; the connection is then torn down).
  Result<void> Send(MessageKind kind, std::span<const uint8_t> data);
  Result<void> SendText(std::string_view text);
  Result<void> SendBinary(std::span<const uint8_t> data);
  // Sends a ping control frame, under the same lock and deadline as Send.
  Result<void> Ping(std::string_view payload = {});

  // Blocks until a whole message arrives. Pings are answered while a read is
  // pending. Fails with an error wrapping kClosed once the connection closed
  // (by either side), or kTimeout after the idle time-out.
  Result<Message> Read();

  // Starts the closing handshake with `code` and tears the connection down
  // within about a second even if the peer never answers. Idempotent; ends a
  // pending Read.
  void Close(uint16_t code = 1000, std::string_view reason = {});

  // The code of the close frame the peer sent, once one arrived.
  std::optional<uint16_t> PeerCloseCode() const;
  // "ip:port" of the other end.
  const std::string& RemoteAddress() const;

 private:
  std::shared_ptr<internal::ConnectionImpl> impl_;
};

struct DialOptions {
  ConnectionOptions connection;
  // Extra request headers for the opening handshake (such as Origin).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole attempt: name lookup, connect, proxy tunnel, TLS and
  // the WebSocket upgrade.
  std::chrono::milliseconds handshake_timeout{45000};
  // PEM certificates trusted for wss:// in addition to the system's store;
  // they only add trust, verification itself is always on.
  std::string extra_root_certificates;
  // Resolves a host name to IP addresses. It runs on a thread of its own, so
  // ending the dial's context returns at once even while a lookup hangs.
  // Empty: the system resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup;
};

// Connects to a ws:// or wss:// URL, through the HTTP proxy the environment
// names (see ProxyFromEnvironment). wss:// verifies the server's certificate
// chain against the system's trust store and its name against the host, and
// sends the host name as SNI. Errors read "dial <url>: ...": a refused
// upgrade carries the response's status and body ("... status 409: another
// controller is connected"); others name the step ("tls: certificate verify
// failed: ...", "proxy CONNECT refused: 407", "handshake timed out"). Ending
// `ctx` aborts the attempt at whatever step it is.
Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view url,
                                         const DialOptions& options = {});

}  // namespace qv::net
