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
// Connection is a facade over it.
class ConnectionImpl {
 public:
  virtual ~ConnectionImpl() = default;
  virtual Result<void> Write(bool binary, const void* data, std::size_t size) = 0;
  virtual Result<void> Ping(std::string_view payload) = 0;
  virtual Result<Message> Read() = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual std::optional<uint16_t> PeerCloseCode() const = 0;
  virtual const std::string& remote() const = 0;
};

// Completes the server side of the opening handshake on a socket whose
// upgrade request has been read.
Result<std::shared_ptr<ConnectionImpl>> AcceptWebSocket(beast::tcp_stream stream,
                                                        const http::request<http::string_body>& request,
                                                        const ConnectionOptions& options, std::string remote);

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

class UpgradeImpl {
 public:
  UpgradeImpl(beast::tcp_stream stream, http::request<http::string_body> request, HttpRequest plain,
              std::function<void(std::weak_ptr<ConnectionImpl>)> track);
  ~UpgradeImpl();

  const HttpRequest& request() const { return plain_; }
  void Refuse(const HttpResponse& response);
  Result<std::shared_ptr<Connection>> Accept(const AcceptOptions& options);

 private:
  void Respond(const HttpResponse& response);

  std::optional<beast::tcp_stream> stream_;
  http::request<http::string_body> request_;
  HttpRequest plain_;
  std::function<void(std::weak_ptr<ConnectionImpl>)> track_;
};

// Serialises `response` as Beast's response type; shared by plain routes and
// refused upgrades. A response to HEAD keeps its Content-Length but carries
// no body.
http::response<http::string_body> ToBeast(const HttpResponse& response, unsigned version, bool keep_alive,
                                          bool head = false);

}  // namespace qv::net::internal
