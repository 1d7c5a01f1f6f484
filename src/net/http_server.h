#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket.h"

namespace qv::net {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path plus query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most Options::body_limit bytes
  std::string remote_address;

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  // Every header of that name, in the order received.
  std::vector<std::string> Headers(std::string_view name) const;
};

// The address of the client that sent `request`: the peer's, unless the
// peer is `trusted_proxy`; then the last entry of X-Forwarded-For across all
// its lines, which is the one that proxy added (the entries before it are
// the client's to write). An entry that is no IP address gives the peer's.
std::string ClientAddress(const HttpRequest& request, std::string_view trusted_proxy);

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int status, std::string content_type, std::string body)
      : status(status), content_type(std::move(content_type)), body(std::move(body)) {}

  // A response whose body is the content of the file at `path`, streamed
  // from disk. The handler has chosen the path; the server only opens it and
  // answers 404 if that fails.
  static HttpResponse File(std::string path, std::string content_type) {
    HttpResponse response(200, std::move(content_type), "");
    response.file = std::move(path);
    return response;
  }

  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Added as given, so a name may repeat (several Set-Cookie lines).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;  // when set, the body comes from this file instead
};

// True when the request has no Origin header or its Origin names the same
// host (and port) as the request's Host header.
bool SameOrigin(const HttpRequest& request);

struct AcceptOptions {
  ConnectionOptions connection;
  // Refuses the upgrade with 403 when it returns false; empty means SameOrigin.
  std::function<bool(const HttpRequest&)> check_origin;
};

namespace internal {
class UpgradeImpl;
}

// A request on a WebSocket route, handed to its handler on a thread of its
// own. The handler either refuses it with a plain response or accepts it;
// dropping it unanswered closes the socket.
class WebSocketRequest {
 public:
  explicit WebSocketRequest(std::unique_ptr<internal::UpgradeImpl> impl);
  ~WebSocketRequest();
  WebSocketRequest(const WebSocketRequest&) = delete;
  WebSocketRequest& operator=(const WebSocketRequest&) = delete;

  const HttpRequest& request() const;
  // Answers with `response` and closes the socket.
  void Refuse(const HttpResponse& response);
  // Checks the origin (403 on failure) and completes the opening handshake
  // (400 for a request that is no WebSocket upgrade).
  Result<std::shared_ptr<Connection>> Accept(const AcceptOptions& options = {});

 private:
  std::unique_ptr<internal::UpgradeImpl> impl_;
};

// A request on an event-driven WebSocket route, handed to its handler on a
// network thread. Both answers return at once; dropping the request
// unanswered closes the socket.
class WebSocketUpgrade {
 public:
  explicit WebSocketUpgrade(std::unique_ptr<internal::UpgradeImpl> impl);
  ~WebSocketUpgrade();
  WebSocketUpgrade(const WebSocketUpgrade&) = delete;
  WebSocketUpgrade& operator=(const WebSocketUpgrade&) = delete;

  const HttpRequest& request() const;
  // Answers with `response` and closes the socket, in the background.
  void Refuse(const HttpResponse& response);
  // Checks the origin (403 on failure) and begins the opening handshake
  // (400 for a request that is no WebSocket upgrade). The connection
  // delivers to the handlers given to its Start once the handshake is
  // complete; a handshake that fails ends in on_close.
  Result<std::shared_ptr<EventConnection>> Accept(const AcceptOptions& options = {});

 private:
  std::unique_ptr<internal::UpgradeImpl> impl_;
};

// Plain-HTTP server with exact-path routing. Plain handlers and event-driven
// WebSocket routes run on the network threads and must not block; blocking
// WebSocket handlers run on a thread per request and may block for the
// connection's lifetime.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Answers a request once, from any thread. A reply that is dropped
  // unanswered answers 500, so a request is never left hanging.
  using Reply = std::function<void(HttpResponse)>;
  // Starts work on a request and answers it later through `reply`, for
  // handlers whose answer needs blocking work (done elsewhere, never on the
  // network thread that calls them).
  using LaterHandler = std::function<void(const HttpRequest&, Reply reply)>;
  using WebSocketHandler = std::function<void(WebSocketRequest&)>;
  using EventWebSocketHandler = std::function<void(WebSocketUpgrade&)>;

  struct Options {
    // The request line and headers must arrive within this time.
    std::chrono::milliseconds header_timeout{5000};
    std::size_t body_limit = 64 * 1024;
    // When above zero, connections from one client (see LimitKey) beyond
    // this many at a time are closed as soon as they are accepted.
    std::size_t max_connections_per_address = 0;
    // A reverse proxy's address. Its connections count against the client
    // its X-Forwarded-For names (see ClientAddress), from when a request
    // arrives; over the limit that request gets 429 and the connection ends.
    std::string trusted_proxy;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();  // stops serving, like the end of Serve's context
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are set up before Listen. Any method reaches a route's handler.
  void Handle(std::string path, Handler handler);
  void HandleLater(std::string path, LaterHandler handler);
  void HandleWebSocket(std::string path, WebSocketHandler handler);
  void HandleWebSocketEvents(std::string path, EventWebSocketHandler handler);
  // For paths without a route; without one they get 404.
  void HandleDefault(Handler handler);

  // Serves HTTPS and wss:// with this PEM certificate chain (leaf first)
  // and private key: before Serve to serve over TLS at all, again at any time
  // to replace them for the handshakes that follow (connections already open
  // keep theirs). On error the previous ones stay in use.
  Result<void> UseCertificate(std::string_view cert_chain_pem, std::string_view key_pem);

  // Binds "host:port" ("127.0.0.1:7900", "[::1]:0", ":7900" for every
  // interface); port 0 picks a free one.
  Result<void> Listen(std::string_view address);
  // The bound address as "host:port".
  std::string Address() const;
  uint16_t Port() const;

  // Accepts connections until `ctx` ends (returns no error) or accepting
  // fails for good (returns that error). Running out of descriptors or
  // memory is no such failure: it waits a little and accepts again. On the way out it closes every connection it
  // made (1001) and waits for the blocking WebSocket handlers to return and
  // for the event-driven connections' close handlers to have run.
  Result<void> Serve(const Context& ctx);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::net
