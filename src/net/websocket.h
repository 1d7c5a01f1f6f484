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
inline const Error kClosed = Error::Sentinel("websocket closed");
inline const Error kTimeout = Error::Sentinel("i/o timeout");
// The opening handshake of a dial did not finish in time.
inline const Error kHandshakeTimeout = Error::Sentinel("handshake timed out");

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
  // When above zero, a ping goes out this often, so that a live peer's pongs
  // keep both ends' idle limits from firing.
  std::chrono::milliseconds ping_interval{0};
  // With each timed ping also send an unsolicited pong: some peers count
  // only data and pongs as signs of life, not the pings they answer.
  bool unsolicited_pong = false;
  // Bytes of non-blocking sends (EventConnection) that may wait to be
  // written, counting the one being written. A send beyond it closes the
  // connection with 1008 "send queue full" instead of buffering without end.
  std::size_t send_queue_max = 8 * 1024 * 1024;
};

namespace internal {
class ConnectionImpl;
}

// One WebSocket connection, client or server side, used from threads that
// block. Thread-safe: any thread may Send or Close; one reader thread calls
// Read. Sends are serialised, so each message goes out whole and only one
// writer is on the wire at a time. Messages go out unfragmented. It shares
// its machinery (limits, deadlines, pings, close) with EventConnection.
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

  // Starts the closing handshake with `code` after any send under way and
  // tears the connection down once the peer answers, or after the write
  // deadline plus a second if it never does. Idempotent; ends a pending Read.
  void Close(uint16_t code = 1000, std::string_view reason = {});

  // The code of the close frame the peer sent, once one arrived.
  std::optional<uint16_t> PeerCloseCode() const;
  // "ip:port" of the other end.
  const std::string& RemoteAddress() const;

 private:
  std::shared_ptr<internal::ConnectionImpl> impl_;
};

// One WebSocket connection driven by events: its handlers run on the
// network threads (a small fixed pool, no thread per connection), never two
// at once for one connection, and must not block. Sends never block either:
// they join a queue bounded in bytes, one write is on the wire at a time, and
// a send that would overflow the queue closes the connection instead. Every
// method is thread-safe and may be called from inside a handler.
class EventConnection {
 public:
  struct Handlers {
    // Each whole message, in order.
    std::function<void(Message)> on_message;
    // The send queue ran empty after writing.
    std::function<void()> on_drained;
    // Called once, last, after which the handlers are released and nothing
    // else is called. The error wraps kClosed (either side closed; the close
    // code is in PeerCloseCode) or kTimeout (idle limit or write deadline),
    // or says what else ended the connection.
    std::function<void(const Error&)> on_close;
  };

  explicit EventConnection(std::shared_ptr<internal::ConnectionImpl> impl);
  ~EventConnection();  // closes (1000) unless closed already
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  // Begins delivering to `handlers` once the opening handshake is complete;
  // call once. A connection that ends before that still gets on_close.
  void Start(Handlers handlers);

  // Queue a message. False when it was not queued: the connection is
  // closing, or the message would overflow the queue, which closes it with
  // 1008 "send queue full". Binary data is shared, never copied: the bytes of
  // `data` from `offset` on go out as they are, so it must not change.
  bool SendText(std::string text);
  bool SendBinary(std::shared_ptr<const std::string> data, std::size_t offset = 0);

  // Sends what is already queued, then the close frame, and tears the
  // connection down once the peer answers or the write deadline plus a second
  // has passed. Later sends are refused. Idempotent.
  void Close(uint16_t code = 1000, std::string_view reason = {});

  // Largest message the next reads accept; may change at any time, such as
  // from on_message after the first message.
  void SetReadLimit(std::size_t bytes);
  // Bytes queued and not yet written.
  std::size_t QueuedBytes() const;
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
  // The local IP address to connect from; empty lets the system choose.
  // Load tests spread their connections over loopback addresses with it, as
  // the many clients they stand for would come from many addresses.
  std::string source_address;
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
Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view url, const DialOptions& options = {});
// Dial for a connection driven by events; the dial itself blocks.
Result<std::shared_ptr<EventConnection>> DialEvents(const Context& ctx, std::string_view url,
                                                    const DialOptions& options = {});

}  // namespace qv::net
