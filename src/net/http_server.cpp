/*
 * Runs an HTTP server on the shared network pool. An acceptor on one strand passes each connection
 * that fits the per-address limit to a Session, which reads requests, routes them by exact path to
 * plain, deferred or WebSocket handlers, and writes the responses. WebSocket routes hand the
 * stream to a BasicUpgrade: blocking handlers run on threads of their own, event handlers inline
 * on the network thread. The shared Impl's mutex guards the stopping flag, the tracked sessions,
 * connections and handler threads, and the counts that Stop waits on. Accept failures caused by
 * resource shortage retry on a back-off timer instead of ending the server.
 */
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "net/address_limit.h"
#include "net/beast_internal.h"
#include "net/request_internal.h"
#include "net/tls_internal.h"

namespace qv::net {

using namespace internal;

namespace {

// Each write step of a response, and each refusal, must finish within this time. It restarts at
// every step, so a slow body that keeps moving is not cut off.
constexpr auto kResponseWriteTimeout = std::chrono::seconds(10);
constexpr const char* kPlainText = "text/plain; charset=utf-8";
// Out of descriptors or memory, accepting waits this long, doubling up to
// the most, for connections to end; it reports at most once per most.
constexpr std::chrono::milliseconds kAcceptBackOffFirst{100};
constexpr std::chrono::milliseconds kAcceptBackOffMost{1000};

// kNextConnection accepts again at once, kBackOff waits on a timer and then retries, and kFatal
// stops accepting and makes Serve return the error.
enum class AcceptFailure { kNextConnection, kBackOff, kFatal };

// What running short is called in the log. Named here, not by ec.message():
// with no descriptor free, nothing on this path may make a first virtual
// call, since the sanitizers' check of one needs a pipe.
const char* Shortage(ErrorCode ec) {
  if (ec == asio::error::no_descriptors) return "too many open files";
  if (ec == ErrorCode(ENFILE, asio::error::get_system_category())) return "too many open files in the system";
  if (ec == asio::error::no_buffer_space) return "no buffer space";
  // Any other code reaching here is reported as memory, the last member of the back-off set in
  // Classify.
  return "out of memory";
}

AcceptFailure Classify(ErrorCode ec) {
  // Compared as error codes: comparing with portable conditions goes
  // through the categories' virtual calls, which the sanitizers' vptr check
  // rejects for Boost's constant categories.
  auto any_of = [ec](std::initializer_list<ErrorCode> codes) {
    return std::find(codes.begin(), codes.end(), ec) != codes.end();
  };
  auto system = [](int value) { return ErrorCode(value, asio::error::get_system_category()); };
  // A shortage of descriptors, buffers or memory can clear once connections end, so it backs off
  // instead of failing.
  if (any_of({asio::error::no_descriptors, system(ENFILE), asio::error::no_buffer_space, asio::error::no_memory})) {
    return AcceptFailure::kBackOff;
  }
  // Linux hands a pending connection's own failure to accept; the listening
  // socket is fine and the next connection may be too.
  if (any_of({asio::error::connection_aborted, asio::error::connection_reset, system(EPROTO), system(EPERM),
              asio::error::network_down, asio::error::network_unreachable, asio::error::host_unreachable,
              asio::error::no_protocol_option, asio::error::operation_not_supported, asio::error::timed_out,
              asio::error::interrupted, asio::error::try_again, asio::error::would_block})) {
    return AcceptFailure::kNextConnection;
  }
  // Any code not listed above stops accepting: OnAcceptFailed stores it and wakes Serve.
  return AcceptFailure::kFatal;
}

}  // namespace

namespace internal {

// Status and headers, the same for every kind of body; a header given more
// than once is sent more than once.
template <typename Body>
void SetHead(http::response<Body>& res, const HttpResponse& response, unsigned version, bool keep_alive) {
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  // The content type is set first. A Content-Type inside `headers` is inserted as well and does
  // not replace it.
  if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
  for (const auto& [k, v] : response.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
}

http::response<http::string_body> ToBeast(const HttpResponse& response, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res;
  SetHead(res, response, version, keep_alive);
  res.body() = response.body;
  // prepare_payload sets Content-Length from the full body before HEAD clears it; a 12-byte body
  // gives "Content-Length: 12" and no body bytes.
  res.prepare_payload();
  // HEAD learns the length of what GET would send, never the body itself.
  if (head) res.body().clear();
  return res;
}

namespace {

// Holds both tokens; either may be empty.
std::shared_ptr<void> Both(std::shared_ptr<void> a, std::shared_ptr<void> b) {
  // An empty token is dropped instead of wrapped, so the result is empty only when both inputs
  // are.
  if (!a) return b;
  if (!b) return a;
  // Destroying the pair releases both tokens together.
  return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(a), std::move(b));
}

// An upgrade request over a plain or TLS stream. `keep` is what the stream
// needs alive (its TLS context), `slot` the source address's share of the
// connection limit, which the connection inherits.
template <class Stream>
class BasicUpgrade final : public UpgradeImpl {
 public:
  BasicUpgrade(Stream stream, http::request<http::string_body> request, HttpRequest plain, UpgradeHooks hooks,
               std::shared_ptr<void> keep, std::shared_ptr<void> slot)
      : stream_(std::move(stream)),
        request_(std::move(request)),
        plain_(std::move(plain)),
        hooks_(std::move(hooks)),
        keep_(std::move(keep)),
        slot_(std::move(slot)) {}

  ~BasicUpgrade() override {
    // An upgrade that was never answered or accepted closes its socket here.
    if (stream_) beast::get_lowest_layer(*stream_).close();
  }

  const HttpRequest& request() const override { return plain_; }

  void Refuse(const HttpResponse& response) override {
    if (!stream_) return;
    auto res = Response(response);
    auto& stream = *stream_;
    // The write runs on the stream's executor while this thread blocks until it finishes. Its
    // error is ignored because the socket is ended next either way.
    Await(stream.get_executor(), [&stream, res](auto done) {
      beast::get_lowest_layer(stream).expires_after(kResponseWriteTimeout);
      http::async_write(stream, *res, [done](ErrorCode e, std::size_t) { done(e); });
    });
    End(stream);
    stream_.reset();
  }

  void RefuseAsync(const HttpResponse& response) override {
    if (!stream_) return;
    auto res = Response(response);
    // The stream moves into shared ownership held by the write handler, so it stays alive until
    // the write finishes, even after this upgrade is destroyed.
    auto stream = std::make_shared<Stream>(std::move(*stream_));
    stream_.reset();
    beast::get_lowest_layer(*stream).expires_after(kResponseWriteTimeout);
    // Whatever the write's outcome, the socket is half-closed and then closed.
    http::async_write(*stream, *res, [stream, res](ErrorCode, std::size_t) { End(*stream); });
  }

  Result<std::shared_ptr<Connection>> Accept(const AcceptOptions& options) override {
    if (!stream_) return Fail("websocket upgrade: request already answered");
    // A failed check is answered on this thread before the error returns, so the caller does not
    // refuse again; stream_ is empty afterwards.
    if (auto refusal = Check(options)) {
      Refuse(refusal->first);
      return Fail("websocket upgrade: " + refusal->second);
    }
    auto stream = std::move(*stream_);
    stream_.reset();
    // The connection inherits the address slot, so the per-address count stays taken for as long
    // as the WebSocket lives.
    auto impl = AcceptWebSocket(std::move(stream), keep_, request_, options.connection, plain_.remote_address, slot_);
    if (!impl) return Fail(impl.error());
    if (hooks_.track) hooks_.track(*impl);
    return std::make_shared<Connection>(std::move(*impl));
  }

  Result<std::shared_ptr<EventConnection>> AcceptEvents(const AcceptOptions& options) override {
    if (!stream_) return Fail("websocket upgrade: request already answered");
    if (auto refusal = Check(options)) {
      RefuseAsync(refusal->first);
      return Fail("websocket upgrade: " + refusal->second);
    }
    auto stream = std::move(*stream_);
    stream_.reset();
    auto impl = AcceptWebSocketEvents(
        std::move(stream), keep_, std::make_shared<const http::request<http::string_body>>(std::move(request_)),
        options.connection, plain_.remote_address, Both(hooks_.hold ? hooks_.hold() : nullptr, slot_));
    if (hooks_.track) hooks_.track(impl);
    return std::make_shared<EventConnection>(std::move(impl));
  }

 private:
  std::shared_ptr<http::response<http::string_body>> Response(const HttpResponse& response) const {
    // A refusal always ends the connection (keep-alive off) and uses the request's HTTP version; a
    // HEAD request gets no body.
    return std::make_shared<http::response<http::string_body>>(
        ToBeast(response, request_.version(), false, request_.method() == http::verb::head));
  }

  static void End(Stream& stream) {
    ErrorCode ignored;
    // Half-closing the send side before close lets the peer see the response end.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream).close();
  }

  // The refusal an upgrade gets before any handshake, if any.
  std::optional<std::pair<HttpResponse, std::string>> Check(const AcceptOptions& options) const {
    // A request that is not an upgrade gets 400. Otherwise the origin test is the caller's
    // check_origin when set, else SameOrigin.
    if (!boost::beast::websocket::is_upgrade(request_)) {
      return std::pair{HttpResponse(400, kPlainText, "Bad Request\n"), "not a websocket handshake"};
    }
    const bool allowed = options.check_origin ? options.check_origin(plain_) : SameOrigin(plain_);
    if (!allowed) return std::pair{HttpResponse(403, kPlainText, "Forbidden\n"), "request origin not allowed"};
    return std::nullopt;
  }

  std::optional<Stream> stream_;
  http::request<http::string_body> request_;
  HttpRequest plain_;
  UpgradeHooks hooks_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<void> slot_;
};

}  // namespace

}  // namespace internal

WebSocketRequest::WebSocketRequest(std::unique_ptr<internal::UpgradeImpl> impl) : impl_(std::move(impl)) {}
WebSocketRequest::~WebSocketRequest() = default;
const HttpRequest& WebSocketRequest::request() const { return impl_->request(); }
void WebSocketRequest::Refuse(const HttpResponse& response) { impl_->Refuse(response); }
Result<std::shared_ptr<Connection>> WebSocketRequest::Accept(const AcceptOptions& options) {
  return impl_->Accept(options);
}

WebSocketUpgrade::WebSocketUpgrade(std::unique_ptr<internal::UpgradeImpl> impl) : impl_(std::move(impl)) {}
WebSocketUpgrade::~WebSocketUpgrade() = default;
const HttpRequest& WebSocketUpgrade::request() const { return impl_->request(); }
void WebSocketUpgrade::Refuse(const HttpResponse& response) { impl_->RefuseAsync(response); }
Result<std::shared_ptr<EventConnection>> WebSocketUpgrade::Accept(const AcceptOptions& options) {
  return impl_->AcceptEvents(options);
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Shutdown() = 0;
};

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  explicit Impl(Options o)
      : options(std::move(o)), strand(NewStrand()), per_address(options.max_connections_per_address) {}

  void StartAccept();
  void OnAccepted(tcp::socket socket);
  void OnAcceptFailed(ErrorCode ec);
  void Spawn(const WebSocketHandler& handler, std::unique_ptr<UpgradeImpl> upgrade);
  void Track(std::weak_ptr<ConnectionImpl> connection);
  std::shared_ptr<void> HoldEventConnection();
  UpgradeHooks Hooks();
  void Stop();

  Options options;
  // Routes match only the exact path, without the query.
  std::map<std::string, Handler, std::less<>> routes;
  std::map<std::string, LaterHandler, std::less<>> later_routes;
  std::map<std::string, WebSocketHandler, std::less<>> ws_routes;
  std::map<std::string, EventWebSocketHandler, std::less<>> event_ws_routes;
  Handler fallback;
  Strand strand;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint local;
  // On the strand: the accept back-off and its reporting.
  std::optional<asio::steady_timer> accept_retry;
  // Zero while accepting normally; after shortages it grows within 100 to 1000 ms.
  std::chrono::milliseconds accept_delay{0};
  int accept_failures = 0;  // since the last report
  std::chrono::steady_clock::time_point next_accept_report{};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::optional<Error> accept_error;
  int handlers_running = 0;
  // The WebSocket handlers' threads. Each is joined (at the next Spawn, or
  // at Stop) once its handler has returned, so none is still ending when
  // the server is gone: a thread's libraries (OpenSSL's per-thread state)
  // clean up as it exits, which must not race the process's own exit.
  std::map<uint64_t, std::thread> handler_threads;
  std::vector<uint64_t> finished_handlers;
  uint64_t next_handler = 0;
  int event_connections = 0;  // accepted and not yet ended
  // These are weak pointers, so tracking never keeps a connection or session alive; expired
  // entries are pruned whenever a new one is added.
  std::vector<std::weak_ptr<ConnectionImpl>> connections;
  std::vector<std::weak_ptr<SessionBase>> sessions;
  AddressLimit per_address;
  std::shared_ptr<ssl::context> tls;  // new connections use TLS when set
};

// One accepted connection while it speaks HTTP, over a plain or TLS stream.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Without a `slot` the connection is the trusted proxy's, and each
  // request takes one for the client it names.
  template <class... StreamArgs>
  Session(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<void> keep, std::optional<AddressLimit::Slot> slot,
          std::string remote, StreamArgs&&... stream_args)
      : stream_(std::forward<StreamArgs>(stream_args)...),
        server_(std::move(server)),
        keep_(std::move(keep)),
        by_request_(!slot),
        slot_(slot ? std::move(*slot) : nullptr),
        remote_(std::move(remote)) {}

  // Posted so the session starts on its own strand. A TLS session first runs the handshake and
  // closes without a reply if it fails.
  void Start() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        // The handshake shares the header time-out: both come before any
        // request can be answered.
        beast::get_lowest_layer(self->stream_).expires_after(self->server_->options.header_timeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](ErrorCode ec) {
          if (ec) return beast::get_lowest_layer(self->stream_).close();
          self->ReadRequest();
        });
      } else {
        self->ReadRequest();
      }
    });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // Once the stream has passed to an upgrade, the upgrade or its connection owns the socket,
      // so the session leaves it alone.
      if (!self->handed_over_) beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  void ReadRequest() {
    // Each request gets a fresh parser, since a Beast parser handles one message; buffer_ keeps
    // any bytes read past the previous request.
    parser_.emplace();
    SetUpParser(*parser_, server_->options.body_limit);
    // The header time-out covers reading the whole request, body included.
    beast::get_lowest_layer(stream_).expires_after(server_->options.header_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](ErrorCode ec, std::size_t) { self->OnRequest(ec); });
  }

  void OnRequest(ErrorCode ec) {
    if (ec) {
      // The parser's own errors mean a malformed request; the others a
      // socket that closed or timed out, which nobody is left to answer.
      const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) return RefuseMalformed();
      beast::get_lowest_layer(stream_).close();
      return;
    }
    // The time-out is cleared while a handler works, so a slow handler or deferred reply does not
    // close the connection; writing sets a new one.
    beast::get_lowest_layer(stream_).expires_never();
    auto req = parser_->release();
    HttpRequest plain = ToPlain(req, remote_);
    // For the trusted proxy's sessions the limit is checked per request. Over it, the reply is 429
    // and, with keep-alive off, the connection ends.
    if (by_request_ && !TakeSlotFor(plain)) {
      return Write(std::make_shared<http::response<http::string_body>>(ToBeast(
                       {429, kPlainText, "too many connections from this address\n"}, req.version(), false, false)),
                   false);
    }

    // Moves the stream, request and slot into an upgrade and marks the session handed over. After
    // this the session reads nothing more and Shutdown no longer closes the socket.
    auto upgrade = [&] {
      handed_over_ = true;
      return std::make_unique<BasicUpgrade<Stream>>(std::move(stream_), std::move(req), std::move(plain),
                                                    server_->Hooks(), keep_, std::move(slot_));
    };
    // Routing order: blocking WebSocket routes, event WebSocket routes, deferred routes, plain
    // routes, the fallback, and finally 404.
    if (auto it = server_->ws_routes.find(plain.path); it != server_->ws_routes.end()) {
      return server_->Spawn(it->second, upgrade());
    }
    if (auto it = server_->event_ws_routes.find(plain.path); it != server_->event_ws_routes.end()) {
      WebSocketUpgrade request(upgrade());
      // The event handler runs here on the network strand. When it returns the WebSocketUpgrade is
      // destroyed, which closes the socket if the handler neither accepted nor refused.
      it->second(request);
      return;
    }

    const RequestShape shape{req.version(), req.keep_alive(), req.method() == http::verb::head};
    if (auto it = server_->later_routes.find(plain.path); it != server_->later_routes.end()) {
      // The session reads nothing more until the reply answers, because ReadRequest runs again
      // only after a write completes.
      return it->second(plain, LaterReply(shape));
    }
    HttpResponse response(404, kPlainText, "404 page not found\n");
    if (auto it = server_->routes.find(plain.path); it != server_->routes.end()) {
      response = it->second(plain);
    } else if (server_->fallback) {
      response = server_->fallback(plain);
    }
    Answer(std::move(response), shape);
  }

  // What the answer to a request depends on besides the response.
  struct RequestShape {
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;
  };

  // A reply that answers on this connection's strand, once; dropped
  // unanswered, it answers 500. Nothing else is read from the connection
  // until it has answered.
  HttpServer::Reply LaterReply(RequestShape shape) {
    // Every copy of the reply shares one Pending. The atomic flag lets the first Send win from any
    // thread, and the destructor sends 500 if the last copy goes unanswered.
    struct Pending {
      std::shared_ptr<Session> session;
      RequestShape shape;
      std::atomic<bool> answered = false;
      void Send(HttpResponse response) {
        if (answered.exchange(true)) return;
        // Answer runs on the session's strand, whichever thread replied; the posted task holds the
        // session alive.
        asio::post(session->stream_.get_executor(), [s = session, shape = shape, r = std::move(response)]() mutable {
          s->Answer(std::move(r), shape);
        });
      }
      ~Pending() {
        if (!answered) Send(HttpResponse(500, kPlainText, "500 Internal Server Error\n"));
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->session = this->shared_from_this();
    pending->shape = shape;
    return [pending](HttpResponse response) { pending->Send(std::move(response)); };
  }

  void Answer(HttpResponse response, RequestShape shape) {
    const bool head = shape.head;
    const unsigned version = shape.version;
    // A file response streams the file through file_body. If the file cannot be opened, the reply
    // becomes 404 instead.
    if (!response.file.empty()) {
      http::response<http::file_body> res;
      ErrorCode open_error;
      res.body().open(response.file.c_str(), beast::file_mode::scan, open_error);
      if (!open_error) {
        internal::SetHead(res, response, version, shape.keep_alive);
        res.prepare_payload();
        // For HEAD, the headers carry the file's length but only the header is written.
        return Write(std::make_shared<http::response<http::file_body>>(std::move(res)), head);
      }
      response = HttpResponse(404, kPlainText, "404 page not found\n");
    }
    Write(std::make_shared<http::response<http::string_body>>(ToBeast(response, version, shape.keep_alive, head)),
          false);
  }

  // Writes a response piece by piece, each within the write time-out, so a
  // large body may take as long as it needs while it keeps moving. With
  // `header_only` the body stays unsent (HEAD).
  template <class Body>
  void Write(std::shared_ptr<http::response<Body>> res, bool header_only) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(*res);
    // split(true) stops the serializer after the header, which is_header_done then reports.
    if (header_only) serializer->split(true);
    WriteSome(std::move(res), std::move(serializer), header_only);
  }

  template <class Body>
  void WriteSome(std::shared_ptr<http::response<Body>> res, std::shared_ptr<http::response_serializer<Body>> sr,
                 bool header_only) {
    // The time-out restarts for every piece, so only a stalled write times out.
    beast::get_lowest_layer(stream_).expires_after(kResponseWriteTimeout);
    http::async_write_some(stream_, *sr,
                           [self = this->shared_from_this(), res, sr, header_only](ErrorCode e, std::size_t) mutable {
                             if (e) return self->End();
                             const bool done = header_only ? sr->is_header_done() : sr->is_done();
                             if (!done) return self->WriteSome(std::move(res), std::move(sr), header_only);
                             // A response without keep-alive ends the connection; otherwise the
                             // same connection reads the next request.
                             if (!res->keep_alive()) return self->End();
                             self->ReadRequest();
                           });
  }

  // A proxy may carry several clients' requests over one connection in
  // turn; it counts against the latest.
  bool TakeSlotFor(const HttpRequest& request) {
    std::string key = LimitKey(ClientAddress(request, server_->options.trusted_proxy));
    if (slot_ && key == slot_key_) return true;
    slot_.reset();
    auto slot = server_->per_address.Take(key);
    // When refused, the session keeps no slot, and the next request tries again.
    if (!slot) return false;
    slot_ = std::move(*slot);
    slot_key_ = std::move(key);
    return true;
  }

  // A request the parser rejected gets 400 and the connection ends: what
  // follows it on the socket cannot be trusted to start a request.
  void RefuseMalformed() {
    // HTTP/1.1 with keep-alive off, since a rejected parse gives no version to follow.
    auto res =
        std::make_shared<http::response<http::string_body>>(ToBeast({400, kPlainText, "400 Bad Request\n"}, 11, false));
    beast::get_lowest_layer(stream_).expires_after(kResponseWriteTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](ErrorCode, std::size_t) { self->End(); });
  }

  void End() {
    ErrorCode ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::Impl> server_;
  std::shared_ptr<void> keep_;
  // Fixed when the session is built: a session built without a slot takes one per request.
  bool by_request_;
  std::shared_ptr<void> slot_;
  std::string slot_key_;  // when taken by request
  std::string remote_;
  bool handed_over_ = false;
};

void HttpServer::Impl::StartAccept() {
  // Each accepted socket gets a new strand, so sessions run apart from the acceptor's strand,
  // where this handler runs.
  asio::any_io_executor ex = NewStrand();
  acceptor->async_accept(ex, [self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
    if (ec) return self->OnAcceptFailed(ec);
    self->OnAccepted(std::move(socket));
  });
}

void HttpServer::Impl::OnAccepted(tcp::socket socket) {
  // Any successful accept ends a back-off: the delay and failure count are reset, and the recovery
  // is logged once.
  if (accept_delay.count() > 0) {
    log::Line("http accept: accepting again");
    accept_delay = std::chrono::milliseconds(0);
    accept_failures = 0;
  }
  ErrorCode no_peer;
  const auto peer = socket.remote_endpoint(no_peer);
  const std::string peer_address = no_peer ? std::string() : peer.address().to_string();
  // The trusted proxy's connections wait for a request to name their client.
  std::optional<AddressLimit::Slot> slot;
  // Connections from the trusted proxy skip the limit here; their sessions take a slot per
  // request.
  if (!SameAddress(peer_address, options.trusted_proxy)) {
    slot = per_address.Take(peer_address);
    if (!slot) {
      // Over the limit: dropped before a byte is read, which costs the
      // least.
      ErrorCode ignored;
      socket.close(ignored);
      return StartAccept();
    }
  }
  const std::string remote = no_peer ? std::string() : EndpointText(peer);
  std::shared_ptr<ssl::context> context;
  {
    std::lock_guard lock(mu);
    // A connection accepted while stopping is dropped together with its slot, and accepting does
    // not resume.
    if (stopping) return;
    // The TLS context is read once under the lock, so a certificate installed later applies only
    // to connections accepted after it.
    context = tls;
  }
  auto self = shared_from_this();
  std::shared_ptr<SessionBase> session;
  if (context) {
    auto s = std::make_shared<Session<TlsStream>>(self, context, std::move(slot), remote, std::move(socket), *context);
    s->Start();
    session = std::move(s);
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(self, nullptr, std::move(slot), remote, std::move(socket));
    s->Start();
    session = std::move(s);
  }
  {
    std::lock_guard lock(mu);
    // Expired sessions are pruned on each accept, so the list does not grow with past connections.
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(session);
  }
  StartAccept();
}

void HttpServer::Impl::OnAcceptFailed(ErrorCode ec) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
  }
  switch (Classify(ec)) {
    case AcceptFailure::kNextConnection:
      return StartAccept();
    case AcceptFailure::kFatal: {
      std::lock_guard lock(mu);
      accept_error = Error::Format("http accept: {}", ec.message());
      cv.notify_all();
      return;
    }
    case AcceptFailure::kBackOff:
      break;
  }
  // The delay doubles within bounds: 0 clamps to 100 ms, then 200, 400 and 800, and stays at 1000.
  accept_delay = std::clamp(accept_delay * 2, kAcceptBackOffFirst, kAcceptBackOffMost);
  ++accept_failures;
  const auto now = std::chrono::steady_clock::now();
  // At most one log line per second, giving the number of failures since the previous line.
  if (now >= next_accept_report) {
    log::Printf("http accept: {} ({} times); accepting again in {} ms", Shortage(ec), accept_failures,
                accept_delay.count());
    accept_failures = 0;
    next_accept_report = now + kAcceptBackOffMost;
  }
  // The timer lives on the acceptor's strand, so StartAccept runs there; Stop cancels it.
  if (!accept_retry) accept_retry.emplace(strand);
  accept_retry->expires_after(accept_delay);
  accept_retry->async_wait([self = shared_from_this()](ErrorCode e) {
    if (e) return;  // cancelled on stop
    self->StartAccept();
  });
}

void HttpServer::Impl::Spawn(const WebSocketHandler& handler, std::unique_ptr<UpgradeImpl> upgrade) {
  // Threads of finished handlers are taken out under the lock and joined outside it, so the mutex
  // is not held while they exit.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu);
    for (uint64_t id : finished_handlers) {
      ended.push_back(std::move(handler_threads.at(id)));
      handler_threads.erase(id);
    }
    finished_handlers.clear();
  }
  for (auto& t : ended) t.join();
  std::lock_guard lock(mu);
  if (stopping) return;  // the upgrade's destructor closes the socket
  const uint64_t id = next_handler++;
  try {
    // Started under the lock, so it is in the map before it can finish.
    handler_threads.emplace(
        id, std::thread([self = shared_from_this(), handler, id, upgrade = std::move(upgrade)]() mutable {
          {
            WebSocketRequest request(std::move(upgrade));
            handler(request);
          }
          std::lock_guard lock(self->mu);
          // Decremented only after the handler returns and its WebSocketRequest is destroyed, so
          // Stop's wait covers the whole handler.
          --self->handlers_running;
          self->finished_handlers.push_back(id);
          self->cv.notify_all();
        }));
  } catch (const std::system_error& e) {
    // No thread for it: the upgrade goes with the lambda, closing the socket.
    log::Printf("http: no thread for a WebSocket handler: {}", e.what());
    return;
  }
  // Counted only once the thread exists; a failed start leaves the count unchanged.
  ++handlers_running;
}

void HttpServer::Impl::Track(std::weak_ptr<ConnectionImpl> connection) {
  std::lock_guard lock(mu);
  // A connection made after Stop began is closed at once with 1001 instead of being tracked.
  if (stopping) {
    if (auto c = connection.lock()) c->Close(1001, {});
    return;
  }
  std::erase_if(connections, [](const auto& w) { return w.expired(); });
  connections.push_back(std::move(connection));
}

std::shared_ptr<void> HttpServer::Impl::HoldEventConnection() {
  struct Hold {
    std::shared_ptr<HttpServer::Impl> server;
    // Dropping the last hold wakes Stop, which waits for event_connections to reach zero.
    ~Hold() {
      {
        std::lock_guard lock(server->mu);
        --server->event_connections;
      }
      server->cv.notify_all();
    }
  };
  {
    std::lock_guard lock(mu);
    ++event_connections;
  }
  return std::shared_ptr<Hold>(new Hold{shared_from_this()});
}

UpgradeHooks HttpServer::Impl::Hooks() {
  // The hooks hold the server weakly, so an upgrade or connection that outlives the server does
  // not keep it alive. With the server gone, track does nothing and hold returns no token.
  std::weak_ptr<HttpServer::Impl> weak = shared_from_this();
  return {
      .track =
          [weak](std::weak_ptr<ConnectionImpl> c) {
            if (auto s = weak.lock()) s->Track(std::move(c));
          },
      .hold = [weak]() -> std::shared_ptr<void> {
        if (auto s = weak.lock()) return s->HoldEventConnection();
        return nullptr;
      },
  };
}

void HttpServer::Impl::Stop() {
  std::vector<std::weak_ptr<ConnectionImpl>> open_connections;
  std::vector<std::weak_ptr<SessionBase>> open_sessions;
  {
    std::lock_guard lock(mu);
    // Once stopping is set, Track, Spawn and OnAccepted refuse new work while the existing work is
    // closed below.
    stopping = true;
    open_connections.swap(connections);
    open_sessions.swap(sessions);
  }
  if (acceptor) {
    // The acceptor and the retry timer belong to the strand, so they are closed there while this
    // thread waits.
    Await(strand, [this](auto done) {
      ErrorCode ignored;
      acceptor->close(ignored);
      if (accept_retry) accept_retry->cancel();
      done(ErrorCode{});
    });
  }
  for (auto& w : open_connections) {
    // 1001 means going away; each event connection's hold is released once its connection ends.
    if (auto c = w.lock()) c->Close(1001, {});
  }
  for (auto& w : open_sessions) {
    if (auto s = w.lock()) s->Shutdown();
  }
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock lock(mu);
    // Waits until every blocking handler has returned and every event connection's hold is gone;
    // the remaining threads are then joined outside the lock.
    cv.wait(lock, [this] { return handlers_running == 0 && event_connections == 0; });
    threads.swap(handler_threads);
    finished_handlers.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

Result<void> HttpServer::UseCertificate(std::string_view cert_chain_pem, std::string_view key_pem) {
  auto context = NewServerContext(cert_chain_pem, key_pem);
  if (!context) return Fail(context.error());
  std::lock_guard lock(impl_->mu);
  // Applies only to connections accepted after this call.
  impl_->tls = std::move(*context);
  return {};
}

HttpServer::HttpServer() : HttpServer(Options{}) {}
HttpServer::HttpServer(Options options) : impl_(std::make_shared<Impl>(options)) {}
// Serve also calls Stop. Running it again finds empty lists, a zero count and nothing to wait for.
HttpServer::~HttpServer() { impl_->Stop(); }

void HttpServer::Handle(std::string path, Handler handler) { impl_->routes[std::move(path)] = std::move(handler); }

void HttpServer::HandleLater(std::string path, LaterHandler handler) {
  impl_->later_routes[std::move(path)] = std::move(handler);
}

void HttpServer::HandleWebSocket(std::string path, WebSocketHandler handler) {
  impl_->ws_routes[std::move(path)] = std::move(handler);
}

void HttpServer::HandleWebSocketEvents(std::string path, EventWebSocketHandler handler) {
  impl_->event_ws_routes[std::move(path)] = std::move(handler);
}

void HttpServer::HandleDefault(Handler handler) { impl_->fallback = std::move(handler); }

Result<void> HttpServer::Listen(std::string_view address) {
  auto fail = [&](const std::string& why) { return Fail(Error::Format("listen {}: {}", address, why)); };
  auto split = SplitHostPort(address);
  if (!split) return fail("missing port");
  auto [host, port] = std::move(*split);
  if (host.empty()) host = "0.0.0.0";

  ErrorCode ec;
  tcp::resolver resolver(IoContext());
  // The port must be numeric, not a service name, and only the first resolved endpoint is used.
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no address");
  tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor acceptor(impl_->strand);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
  // Reuse lets a restarted server bind its port again while old connections linger.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
  // The bound endpoint is stored, so with port 0 Port() and Address() report the port the system
  // chose.
  impl_->local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::string HttpServer::Address() const { return EndpointText(impl_->local); }

uint16_t HttpServer::Port() const { return impl_->local.port(); }

Result<void> HttpServer::Serve(const Context& ctx) {
  auto impl = impl_;
  if (!impl->acceptor) return Fail("http serve: not listening");
  // Accepting starts on the acceptor's strand; this thread only waits.
  asio::post(impl->strand, [impl] { impl->StartAccept(); });
  {
    // The cancel callback takes and drops the mutex before notifying, so the wake-up cannot fall
    // between Serve's check of ctx.Done() and its wait.
    CancelCallback wake = ctx.OnCancel([impl] {
      { std::lock_guard lock(impl->mu); }
      impl->cv.notify_all();
    });
    std::unique_lock lock(impl->mu);
    // Wakes on a fatal accept error, on cancellation, or once stopping has been set.
    impl->cv.wait(lock, [&] { return impl->accept_error.has_value() || ctx.Done() || impl->stopping; });
  }
  // Stop runs in every case, so when Serve returns no handler thread or event connection is left.
  impl->Stop();
  std::lock_guard lock(impl->mu);
  if (impl->accept_error) return Fail(*impl->accept_error);
  return {};
}

}  // namespace qv::net
