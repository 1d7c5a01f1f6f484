#pragma once

// Shared by net/'s own sources only: it pulls in Asio and Beast's core, which
// must stay out of every public header. WebSocket and TLS code lives in
// ws_connection.h, included only where a connection type is instantiated.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "net/proxy.h"
#include "net/websocket.h"

namespace qv::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// The shared network pool: two threads running one io_context for the life
// of the process.
asio::io_context& IoContext();
Strand NewStrand();

std::string EndpointText(const tcp::endpoint& endpoint);

// Runs `start` on `ex` and blocks the calling thread until `start` calls the
// completion it was given. The state is shared so the completion may outlive
// the wait.
template <typename Executor, typename Start>
ErrorCode Await(const Executor& ex, Start start) {
  auto done = std::make_shared<std::promise<ErrorCode>>();
  auto result = done->get_future();
  asio::post(ex, [start = std::move(start), done]() mutable {
    start([done](ErrorCode ec) { done->set_value(ec); });
  });
  return result.get();
}

// One WebSocket connection of either side, over TCP or TLS; the public
// Connection (blocking) and EventConnection are facades over it.
class ConnectionImpl {
 public:
  virtual ~ConnectionImpl() = default;
  // The blocking side.
  virtual Result<void> Write(bool binary, const void* data, std::size_t size) = 0;
  virtual Result<void> Ping(std::string_view payload) = 0;
  virtual Result<Message> Read() = 0;
  // The event side.
  virtual void Start(EventConnection::Handlers handlers) = 0;
  virtual bool Send(bool binary, std::shared_ptr<const std::string> data, std::size_t offset) = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;
  virtual std::size_t QueuedBytes() const = 0;
  // Both.
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual std::optional<uint16_t> PeerCloseCode() const = 0;
  virtual const std::string& remote() const = 0;
};

// Completes the server side of the opening handshake on a socket whose
// upgrade request has been read.
Result<std::shared_ptr<ConnectionImpl>> AcceptWebSocket(beast::tcp_stream stream,
                                                        const http::request<http::string_body>& request,
                                                        const ConnectionOptions& options, std::string remote);

// Begins the server side of the opening handshake for a connection driven
// by events and returns at once. `hold` is let go once the connection has
// ended.
std::shared_ptr<ConnectionImpl> AcceptWebSocketEvents(beast::tcp_stream stream,
                                                      std::shared_ptr<const http::request<http::string_body>> request,
                                                      const ConnectionOptions& options, std::string remote,
                                                      std::shared_ptr<void> hold);

// Where a dial goes, taken apart once.
struct DialTarget {
  bool tls = false;
  std::string host;  // an IPv6 literal without brackets
  std::string port;
  std::string host_port;  // "host:port" with the port always present, as CONNECT names it
  std::string host_header;
  std::string path;  // path and query
  std::optional<Proxy> proxy;
};

using DialDone = std::function<void(std::optional<Error>)>;

// Opens the TCP connection of a dial on `stream`: looks up the proxy's or the
// target's name, connects, and through a proxy asks for a tunnel with
// CONNECT. Runs on the stream's strand and calls `done` there, once.
// `stopped` tells it to go no further once the attempt was abandoned.
void ConnectTcp(beast::tcp_stream& stream, const DialTarget& target, const DialOptions& options,
                std::function<bool()> stopped, DialDone done);

Result<std::shared_ptr<ConnectionImpl>> DialPlain(const Context& ctx, const DialTarget& target,
                                                  const DialOptions& options);
Result<std::shared_ptr<ConnectionImpl>> DialTls(const Context& ctx, const DialTarget& target,
                                                const DialOptions& options);

// What the server learns of the connections its upgrades make.
struct UpgradeHooks {
  // Each connection made, so stopping the server can close it.
  std::function<void(std::weak_ptr<ConnectionImpl>)> track;
  // A token an event-driven connection holds until it has ended.
  std::function<std::shared_ptr<void>()> hold;
};

class UpgradeImpl {
 public:
  UpgradeImpl(beast::tcp_stream stream, http::request<http::string_body> request, HttpRequest plain,
              UpgradeHooks hooks);
  ~UpgradeImpl();

  const HttpRequest& request() const { return plain_; }
  // Blocking answers, for handlers on threads of their own.
  void Refuse(const HttpResponse& response);
  Result<std::shared_ptr<Connection>> Accept(const AcceptOptions& options);
  // Answers that return at once, for handlers on the network threads.
  void RefuseAsync(const HttpResponse& response);
  Result<std::shared_ptr<EventConnection>> AcceptEvents(const AcceptOptions& options);

 private:
  void Respond(const HttpResponse& response);
  // The refusal an upgrade gets before any handshake, if any.
  std::optional<std::pair<HttpResponse, std::string>> Check(const AcceptOptions& options) const;

  std::optional<beast::tcp_stream> stream_;
  http::request<http::string_body> request_;
  HttpRequest plain_;
  UpgradeHooks hooks_;
};

// Serialises `response` as Beast's response type; shared by plain routes and
// refused upgrades. A response to HEAD keeps its Content-Length but carries
// no body.
http::response<http::string_body> ToBeast(const HttpResponse& response, unsigned version, bool keep_alive,
                                          bool head = false);

}  // namespace qv::net::internal
