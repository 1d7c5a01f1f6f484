#pragma once

// The WebSocket connection, generic over its transport (TCP, or TLS over
// TCP) so that both sides and both transports share one implementation of
// limits, deadlines and shutdown. Included only by the sources that
// instantiate it: it is the expensive part of Beast to compile.

#include <atomic>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <type_traits>

#include "net/beast_internal.h"

namespace qv::net::internal {

namespace ws = boost::beast::websocket;

inline bool IsClosedError(const ErrorCode& ec) {
  return ec == ws::error::closed || ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated;
}

template <class NextLayer>
class WsConnection final : public ConnectionImpl, public std::enable_shared_from_this<WsConnection<NextLayer>> {
 public:
  using Stream = ws::stream<NextLayer>;
  using Clock = std::chrono::steady_clock;
  // Prepares the transport for the WebSocket handshake (the TLS handshake);
  // calls its completion on the strand.
  using Secure = std::function<void(Stream&, const DialTarget&, DialDone)>;

  // `keep` lives as long as the stream (the TLS context it was made with).
  template <class... StreamArgs>
  WsConnection(ConnectionOptions options, std::string remote, bool server, std::shared_ptr<void> keep,
               StreamArgs&&... stream_args)
      : keep_(std::move(keep)),
        ws_(std::forward<StreamArgs>(stream_args)...),
        options_(options),
        remote_(std::move(remote)),
        server_(server),
        write_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()) {
    ApplyOptions();
  }

  // Opening handshakes; each runs once, before the connection is shared.
  Result<void> Accept(const http::request<http::string_body>& request);
  Result<void> Connect(const Context& ctx, const DialTarget& target, const DialOptions& options, Secure secure);

  Result<void> Write(bool binary, const void* data, std::size_t size) override;
  Result<void> Ping(std::string_view payload) override;
  Result<Message> Read() override;
  void Close(uint16_t code, std::string reason) override;
  std::optional<uint16_t> PeerCloseCode() const override;
  const std::string& remote() const override { return remote_; }

 private:
  void ApplyOptions();
  void OnCloseFrame();
  void ArmWriteTimer(uint64_t generation);
  Error WriteError(ErrorCode ec);
  // Runs one write-side operation under the write lock and deadline.
  template <typename Start>
  Result<void> Transmit(Start start);
  void ArmIdleTimer();
  void Teardown();
  Error ReadError(ErrorCode ec);

  std::shared_ptr<void> keep_;
  Stream ws_;
  ConnectionOptions options_;
  const std::string remote_;
  const bool server_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer idle_timer_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::atomic<int> peer_close_code_{-1};

  // Touched on the strand only.
  beast::flat_buffer read_buffer_;
  bool writing_ = false;
  uint64_t write_generation_ = 0;
  bool reading_ = false;
  bool write_timed_out_ = false;
  bool idle_timed_out_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
  Clock::time_point last_activity_;
};

inline constexpr auto kCloseGrace = std::chrono::seconds(1);

template <class NextLayer>
void WsConnection<NextLayer>::ApplyOptions() {
  // Deadlines are ours (one timer per direction); the stream's own timers
  // would leak a write's deadline into the next read.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  ws_.read_message_max(options_.read_message_max);
  ws_.write_buffer_bytes(options_.write_buffer_bytes);
  // Beast splits messages into 4 KB frames by default, at a tenth of the
  // throughput.
  ws_.auto_fragment(false);
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    last_activity_ = Clock::now();
    if (kind == ws::frame_type::close) OnCloseFrame();
  });
}

// Beast answers a close frame by echoing its code and refuses most codes the
// protocol reserves with 1002, but it echoes codes of 5000 and above, which
// no one may send. The server answers those with 1002 itself and shuts its
// sending side, so Beast's echo never leaves.
template <class NextLayer>
void WsConnection<NextLayer>::OnCloseFrame() {
  const uint16_t code = ws_.reason().code;
  if (code != ws::close_code::none) peer_close_code_ = code;
  if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
    if (!server_ || closing_ || code < 5000) return;
    static constexpr uint8_t kProtocolError[] = {0x88, 0x02, 0x03, 0xea};  // unmasked close frame, code 1002
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    asio::write(socket, asio::buffer(kProtocolError), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Accept(const http::request<http::string_body>& request) {
  auto self = this->shared_from_this();
  ErrorCode ec = Await(ws_.get_executor(), [&, self](auto done) {
    close_timer_.expires_after(options_.write_timeout);
    close_timer_.async_wait([self](ErrorCode e) {
      if (!e) self->Teardown();
    });
    ws_.async_accept(request, [self, done](ErrorCode e) {
      self->close_timer_.cancel();
      done(e);
    });
  });
  if (ec) return Fail(Error::Format("websocket accept: {}", ec.message()));
  return {};
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Connect(const Context& ctx, const DialTarget& target, const DialOptions& options,
                                              Secure secure) {
  auto self = this->shared_from_this();
  // Whichever ends the attempt first (its last step, the deadline or the
  // context) answers the caller; later completions find it finished. Steps
  // hold copies of what they use, so the caller may leave at once.
  struct Attempt {
    std::promise<std::optional<Error>> outcome;
    bool finished = false;
  };
  auto attempt = std::make_shared<Attempt>();
  auto outcome = attempt->outcome.get_future();
  auto finish = [self, attempt](std::optional<Error> e) {
    if (attempt->finished) return;
    attempt->finished = true;
    self->close_timer_.cancel();
    attempt->outcome.set_value(std::move(e));
  };
  auto t = std::make_shared<const DialTarget>(target);
  auto headers = options.headers;
  auto stopped = [self] { return self->torn_down_; };

  CancelCallback on_cancel = ctx.OnCancel([self, attempt, finish, ctx] {
    asio::post(self->ws_.get_executor(), [self, attempt, finish, ctx] {
      if (attempt->finished) return;
      self->Teardown();
      finish(ctx.Err());
    });
  });

  asio::post(ws_.get_executor(), [self, attempt, finish, t, options, headers, stopped,
                                  secure = std::move(secure)]() mutable {
    if (self->torn_down_) return;
    self->close_timer_.expires_after(options.handshake_timeout);
    self->close_timer_.async_wait([self, attempt, finish](ErrorCode e) {
      if (e || attempt->finished) return;
      self->Teardown();
      finish(kHandshakeTimeout);
    });
    auto upgrade = [self, finish, t, headers](std::optional<Error> e) {
      if (e) return finish(std::move(e));
      if (self->torn_down_) return;
      self->ws_.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      auto response = std::make_shared<ws::response_type>();
      self->ws_.async_handshake(*response, t->host_header, t->path, [finish, response](ErrorCode e2) {
        if (!e2) return finish(std::nullopt);
        if (e2 == ws::error::upgrade_declined) {
          return finish(Error::Format("handshake refused: status {}: {}", response->result_int(), response->body()));
        }
        finish(Error::Format("handshake: {}", e2.message()));
      });
    };
    ConnectTcp(beast::get_lowest_layer(self->ws_), *t, options, stopped,
               [self, finish, t, secure = std::move(secure), upgrade](std::optional<Error> e) mutable {
                 if (e) return finish(std::move(e));
                 if (self->torn_down_) return;
                 secure(self->ws_, *t, upgrade);
               });
  });
  auto failure = outcome.get();
  if (failure) return Fail(*failure);
  return {};
}

template <class NextLayer>
void WsConnection<NextLayer>::ArmWriteTimer(uint64_t generation) {
  write_timer_.expires_after(options_.write_timeout);
  write_timer_.async_wait([self = this->shared_from_this(), generation](ErrorCode ec) {
    if (ec || !self->writing_ || self->write_generation_ != generation) return;
    self->write_timed_out_ = true;
    self->Teardown();
  });
}

template <class NextLayer>
Error WsConnection<NextLayer>::WriteError(ErrorCode ec) {
  if (write_timed_out_) return Error::Wrap("websocket write", kTimeout);
  if (closing_ || IsClosedError(ec)) return Error::Wrap("websocket write", kClosed);
  return Error::Format("websocket write: {}", ec.message());
}

template <class NextLayer>
template <typename Start>
Result<void> WsConnection<NextLayer>::Transmit(Start start) {
  std::lock_guard lock(write_mu_);
  auto self = this->shared_from_this();
  ErrorCode ec = Await(ws_.get_executor(), [&, self](auto done) {
    if (torn_down_ || closing_ || write_timed_out_) return done(asio::error::not_connected);
    writing_ = true;
    ArmWriteTimer(++write_generation_);
    start([self, done](ErrorCode e) {
      self->writing_ = false;
      self->write_timer_.cancel();
      done(e);
    });
  });
  if (ec) return Fail(WriteError(ec));
  return {};
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Write(bool binary, const void* data, std::size_t size) {
  return Transmit([&](auto finish) {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data, size), [finish](ErrorCode e, std::size_t) { finish(e); });
  });
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Ping(std::string_view payload) {
  if (payload.size() > 125) return Fail("websocket ping: payload too long");
  return Transmit([&](auto finish) {
    ws_.async_ping(ws::ping_data(payload.data(), payload.size()), [finish](ErrorCode e) { finish(e); });
  });
}

template <class NextLayer>
void WsConnection<NextLayer>::ArmIdleTimer() {
  idle_timer_.expires_at(last_activity_ + options_.idle_timeout);
  idle_timer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
    if (ec || !self->reading_) return;
    if (Clock::now() - self->last_activity_ >= self->options_.idle_timeout) {
      self->idle_timed_out_ = true;
      self->Teardown();
      return;
    }
    self->ArmIdleTimer();
  });
}

template <class NextLayer>
Error WsConnection<NextLayer>::ReadError(ErrorCode ec) {
  if (idle_timed_out_) return Error::Wrap("websocket read", kTimeout);
  if (ec == ws::error::message_too_big) {
    return Error::Format("websocket read: message too big (limit {} bytes)", options_.read_message_max);
  }
  // The peer's close frame counts even when answering it failed because the
  // peer had already dropped the connection.
  if (const auto reason = ws_.reason(); reason.code != ws::close_code::none) {
    peer_close_code_ = reason.code;
    return Error::Wrap(fmt::format("websocket read: close {}", reason.code), kClosed);
  }
  if (closing_ || torn_down_ || IsClosedError(ec)) return Error::Wrap("websocket read", kClosed);
  return Error::Format("websocket read: {}", ec.message());
}

template <class NextLayer>
Result<Message> WsConnection<NextLayer>::Read() {
  std::lock_guard lock(read_mu_);
  auto self = this->shared_from_this();
  auto out = std::make_shared<Result<Message>>(Message{});
  Await(ws_.get_executor(), [&, self, out](auto done) {
    if (torn_down_) {
      *out = Fail(Error::Wrap("websocket read", kClosed));
      return done(ErrorCode{});
    }
    reading_ = true;
    last_activity_ = Clock::now();
    if (options_.idle_timeout.count() > 0) ArmIdleTimer();
    read_buffer_.clear();
    ws_.async_read(read_buffer_, [self, out, done](ErrorCode e, std::size_t) {
      self->reading_ = false;
      self->idle_timer_.cancel();
      if (e) {
        *out = Fail(self->ReadError(e));
      } else {
        (*out)->kind = self->ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
        (*out)->data = beast::buffers_to_string(self->read_buffer_.data());
        self->read_buffer_.clear();
      }
      done(e);
    });
  });
  return std::move(*out);
}

template <class NextLayer>
void WsConnection<NextLayer>::Close(uint16_t code, std::string reason) {
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
    if (self->closing_ || self->torn_down_) return;
    self->closing_ = true;
    if (!self->ws_.is_open()) return self->Teardown();
    self->close_timer_.expires_after(kCloseGrace);
    self->close_timer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->Teardown();
    });
    ws::close_reason why(code);
    why.reason = reason;
    self->ws_.async_close(why, [self](ErrorCode) {
      if (const auto code = self->ws_.reason().code; code != ws::close_code::none) self->peer_close_code_ = code;
      self->Teardown();
    });
  });
}

template <class NextLayer>
void WsConnection<NextLayer>::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  write_timer_.cancel();
  idle_timer_.cancel();
  close_timer_.cancel();
}

template <class NextLayer>
std::optional<uint16_t> WsConnection<NextLayer>::PeerCloseCode() const {
  int code = peer_close_code_.load();
  if (code < 0) return std::nullopt;
  return static_cast<uint16_t>(code);
}

}  // namespace qv::net::internal
