#pragma once

// The WebSocket connection, generic over its transport (TCP, or TLS over
// TCP) so that both sides, both transports and both modes (blocking and
// event-driven) share one implementation of limits, deadlines, pings, the
// send queue and shutdown. Included only by the sources that instantiate it:
// it is the expensive part of Beast to compile.
//
// Everything runs on the connection's strand. Writes go through one queue
// with one operation on the wire at a time: a blocking send queues an entry
// pointing at the caller's bytes and waits for it; an event send queues
// shared bytes and returns. Reads are issued one at a time: the blocking
// Read issues one and waits, the event side issues the next when a handler
// returns.

#include <atomic>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "net/beast_internal.h"

namespace qv::net::internal {

namespace ws = boost::beast::websocket;

inline bool IsClosedError(const ErrorCode& ec) {
  return ec == ws::error::closed || ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated;
}

inline constexpr auto kCloseGrace = std::chrono::seconds(1);

// A dynamic buffer that reads a message straight into a std::string, so the
// message can be handed on without a copy. Asio's dynamic_string_buffer
// shrinks the string at each commit and grows it again, zero-filled, at each
// prepare: a message that arrives in k pieces cost k fills of its size. This
// one only grows the string, and Finish trims it once the message is whole.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit MessageBuffer(std::string& out) : out_(out) { out_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return out_.max_size(); }
  std::size_t capacity() const { return out_.capacity(); }
  const_buffers_type data() const { return {out_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message buffer overflow");
    if (out_.size() < size_ + n) out_.resize(size_ + n);
    return {out_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, out_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    out_.erase(0, n);
    size_ -= n;
  }
  void Finish() { out_.resize(size_); }

 private:
  std::string& out_;
  std::size_t size_ = 0;
};

template <class NextLayer>
class WsConnection final : public ConnectionImpl, public std::enable_shared_from_this<WsConnection<NextLayer>> {
 public:
  using Stream = ws::stream<NextLayer>;
  using Clock = std::chrono::steady_clock;
  // Prepares the transport for the WebSocket handshake (the TLS handshake);
  // calls its completion on the strand.
  using Secure = std::function<void(Stream&, const DialTarget&, DialDone)>;

  // `keep` lives as long as the stream (the TLS context it was made with);
  // `hold` until the connection has ended (its close handler has run, or it
  // was torn down without being started).
  template <class... StreamArgs>
  WsConnection(ConnectionOptions options, std::string remote, bool server, std::shared_ptr<void> keep,
               std::shared_ptr<void> hold, StreamArgs&&... stream_args)
      : keep_(std::move(keep)),
        ws_(std::forward<StreamArgs>(stream_args)...),
        options_(options),
        remote_(std::move(remote)),
        server_(server),
        read_limit_(options.read_message_max),
        write_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        hold_(std::move(hold)) {
    ApplyOptions();
  }

  // Opening handshakes; each runs once, before the connection is shared.
  Result<void> Accept(const http::request<http::string_body>& request);
  // Returns at once; the handlers given to Start begin once it succeeds.
  void AcceptAsync(std::shared_ptr<const http::request<http::string_body>> request);
  Result<void> Connect(const Context& ctx, const DialTarget& target, const DialOptions& options, Secure secure);

  Result<void> Write(bool binary, const void* data, std::size_t size) override;
  Result<void> Ping(std::string_view payload) override;
  Result<Message> Read() override;
  void Start(EventConnection::Handlers handlers) override;
  bool Send(bool binary, std::shared_ptr<const std::string> data, std::size_t offset) override;
  void SetReadLimit(std::size_t bytes) override;
  std::size_t QueuedBytes() const override { return queued_bytes_.load(); }
  void Close(uint16_t code, std::string reason) override;
  std::optional<uint16_t> PeerCloseCode() const override;
  const std::string& remote() const override { return remote_; }

 private:
  struct Outgoing {
    enum class Kind : uint8_t { kMessage, kPing, kPong, kClose };
    Kind kind = Kind::kMessage;
    bool binary = false;
    std::shared_ptr<const std::string> owned;  // event sends keep their bytes alive
    const char* data = nullptr;
    std::size_t size = 0;
    bool counted = false;                 // part of queued_bytes_
    std::function<void(ErrorCode)> done;  // a blocking caller waits for it
  };

  void ApplyOptions();
  void OnCloseFrame();
  void Opened();
  void Push(Outgoing out);
  void Pump();
  void OnWritten(ErrorCode ec);
  void Settle(Outgoing& out, ErrorCode ec);
  void DropUnsent();
  void ArmWriteTimer(uint64_t generation);
  Error WriteError(ErrorCode ec);
  Result<void> Transmit(Outgoing out);
  void ArmPingTimer();
  void ArmIdleTimer();
  void StartRead(std::function<void(ErrorCode)> then);
  void EndRead(uint64_t generation, ErrorCode ec, bool from_stream);
  void ReadNext();
  void BeginClose(uint16_t code, std::string reason, std::optional<Error> why);
  void EndWith(Error e);
  void Teardown();
  void MaybeFinish();
  Error ReadError(ErrorCode ec);

  std::shared_ptr<void> keep_;
  Stream ws_;
  const ConnectionOptions options_;
  const std::string remote_;
  const bool server_;
  std::atomic<std::size_t> read_limit_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> close_requested_{false};
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer idle_timer_;
  asio::steady_timer ping_timer_;
  std::mutex read_mu_;
  std::atomic<int> peer_close_code_{-1};

  // Touched on the strand only.
  std::string read_data_;
  std::optional<MessageBuffer> read_buffer_;
  // The read in progress: what to call when it ends, once (see EndRead).
  std::function<void(ErrorCode)> read_then_;
  uint64_t read_generation_ = 0;
  std::deque<Outgoing> queue_;
  ws::close_reason close_reason_;
  EventConnection::Handlers handlers_;
  std::optional<Error> end_error_;
  std::shared_ptr<void> hold_;
  Clock::time_point last_activity_;
  uint64_t write_generation_ = 0;
  bool open_ = false;       // the opening handshake is complete
  bool accepting_ = false;  // AcceptAsync's handshake is under way
  bool writing_ = false;    // the queue's front is on the wire
  bool timer_ping_queued_ = false;
  bool reading_ = false;
  bool delivering_ = false;  // a message handler is running
  bool started_ = false;
  bool finished_ = false;
  bool write_timed_out_ = false;
  bool idle_timed_out_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
};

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
void WsConnection<NextLayer>::Opened() {
  open_ = true;
  // A masked (client) message goes out in pieces of the write buffer. With
  // Nagle's algorithm the last piece waits until the peer has acknowledged
  // the others, which its delayed acknowledgement can hold back for tens of
  // milliseconds: a screen frame through the relay arrived 15-20 ms later.
  ErrorCode ignored;
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  ArmPingTimer();
  Pump();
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
      if (!e) self->Opened();
      done(e);
    });
  });
  if (ec) return Fail(Error::Format("websocket accept: {}", ec.message()));
  return {};
}

template <class NextLayer>
void WsConnection<NextLayer>::AcceptAsync(std::shared_ptr<const http::request<http::string_body>> request) {
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), request] {
    if (self->torn_down_) return self->MaybeFinish();
    self->accepting_ = true;
    self->close_timer_.expires_after(self->options_.write_timeout);
    self->close_timer_.async_wait([self](ErrorCode e) {
      if (!e) self->Teardown();
    });
    self->ws_.async_accept(*request, [self, request](ErrorCode e) {
      self->accepting_ = false;
      self->close_timer_.cancel();
      if (e || self->torn_down_) {
        self->EndWith(Error::Format("websocket accept: {}", e ? e.message() : "closed"));
        return self->Teardown();
      }
      self->Opened();
      if (self->started_) self->ReadNext();
    });
  });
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
    if (!e) self->Opened();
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
void WsConnection<NextLayer>::Settle(Outgoing& out, ErrorCode ec) {
  if (out.counted) queued_bytes_ -= out.size;
  out.counted = false;
  if (out.kind == Outgoing::Kind::kPing && !out.done) timer_ping_queued_ = false;
  if (auto done = std::exchange(out.done, nullptr)) done(ec);
}

template <class NextLayer>
void WsConnection<NextLayer>::Push(Outgoing out) {
  const bool refused = torn_down_ || (closing_ && out.kind != Outgoing::Kind::kClose);
  if (refused) return Settle(out, asio::error::not_connected);
  queue_.push_back(std::move(out));
  Pump();
}

template <class NextLayer>
void WsConnection<NextLayer>::Pump() {
  if (writing_ || !open_ || torn_down_ || queue_.empty()) return;
  Outgoing& out = queue_.front();
  writing_ = true;
  auto self = this->shared_from_this();
  switch (out.kind) {
    case Outgoing::Kind::kMessage:
      ArmWriteTimer(++write_generation_);
      ws_.binary(out.binary);
      ws_.async_write(asio::buffer(out.data, out.size), [self](ErrorCode ec, std::size_t) { self->OnWritten(ec); });
      return;
    case Outgoing::Kind::kPing:
      ArmWriteTimer(++write_generation_);
      ws_.async_ping(out.size == 0 ? ws::ping_data() : ws::ping_data(out.data, out.size),
                     [self](ErrorCode ec) { self->OnWritten(ec); });
      return;
    case Outgoing::Kind::kPong:
      ArmWriteTimer(++write_generation_);
      ws_.async_pong(ws::ping_data(), [self](ErrorCode ec) { self->OnWritten(ec); });
      return;
    case Outgoing::Kind::kClose:
      // Bounded by the close timer, which BeginClose armed.
      ws_.async_close(close_reason_, [self](ErrorCode) {
        if (const auto code = self->ws_.reason().code; code != ws::close_code::none) self->peer_close_code_ = code;
        self->writing_ = false;
        self->queue_.pop_front();
        self->Teardown();
      });
      return;
  }
}

template <class NextLayer>
void WsConnection<NextLayer>::OnWritten(ErrorCode ec) {
  writing_ = false;
  write_timer_.cancel();
  Outgoing out = std::move(queue_.front());
  queue_.pop_front();
  const bool counted = out.counted;
  if (ec) {
    EndWith(WriteError(ec));
    Settle(out, ec);
    return Teardown();
  }
  Settle(out, ec);
  if (!queue_.empty()) return Pump();
  if (counted && started_ && !finished_ && handlers_.on_drained) handlers_.on_drained();
}

// Settles every entry that is not on the wire; the one that is settles when
// its write completes.
template <class NextLayer>
void WsConnection<NextLayer>::DropUnsent() {
  const std::size_t keep = writing_ ? 1 : 0;
  while (queue_.size() > keep) {
    Settle(queue_.back(), asio::error::not_connected);
    queue_.pop_back();
  }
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
Result<void> WsConnection<NextLayer>::Transmit(Outgoing out) {
  auto self = this->shared_from_this();
  ErrorCode ec = Await(ws_.get_executor(), [&, self](auto done) {
    out.done = done;
    self->Push(std::move(out));
  });
  if (ec) return Fail(WriteError(ec));
  return {};
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Write(bool binary, const void* data, std::size_t size) {
  // The caller waits, so the entry may point at its bytes.
  return Transmit(
      {.kind = Outgoing::Kind::kMessage, .binary = binary, .data = static_cast<const char*>(data), .size = size});
}

template <class NextLayer>
Result<void> WsConnection<NextLayer>::Ping(std::string_view payload) {
  if (payload.size() > 125) return Fail("websocket ping: payload too long");
  return Transmit({.kind = Outgoing::Kind::kPing, .data = payload.data(), .size = payload.size()});
}

template <class NextLayer>
bool WsConnection<NextLayer>::Send(bool binary, std::shared_ptr<const std::string> data, std::size_t offset) {
  if (!data) data = std::make_shared<const std::string>();
  offset = std::min(offset, data->size());
  const std::size_t size = data->size() - offset;
  if (close_requested_.load()) return false;
  if (queued_bytes_.fetch_add(size) + size > options_.send_queue_max) {
    queued_bytes_ -= size;
    close_requested_ = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->BeginClose(1008, "send queue full",
                       Error::Format("websocket send: queue full (limit {} bytes)", self->options_.send_queue_max));
    });
    return false;
  }
  const char* bytes = data->data() + offset;
  Outgoing out{.kind = Outgoing::Kind::kMessage,
               .binary = binary,
               .owned = std::move(data),
               .data = bytes,
               .size = size,
               .counted = true};
  asio::post(ws_.get_executor(),
             [self = this->shared_from_this(), out = std::move(out)]() mutable { self->Push(std::move(out)); });
  return true;
}

template <class NextLayer>
void WsConnection<NextLayer>::ArmPingTimer() {
  if (options_.ping_interval.count() <= 0 || torn_down_) return;
  ping_timer_.expires_after(options_.ping_interval);
  ping_timer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
    if (ec || self->torn_down_ || self->closing_) return;
    if (!self->timer_ping_queued_) {
      self->timer_ping_queued_ = true;
      self->Push({.kind = Outgoing::Kind::kPing});
      if (self->options_.unsolicited_pong) self->Push({.kind = Outgoing::Kind::kPong});
    }
    self->ArmPingTimer();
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
    return Error::Format("websocket read: message too big (limit {} bytes)", read_limit_.load());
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
void WsConnection<NextLayer>::StartRead(std::function<void(ErrorCode)> then) {
  reading_ = true;
  last_activity_ = Clock::now();
  ws_.read_message_max(read_limit_.load());
  if (options_.idle_timeout.count() > 0) ArmIdleTimer();
  read_buffer_.emplace(read_data_);
  read_then_ = std::move(then);
  ws_.async_read(*read_buffer_, [self = this->shared_from_this(), generation = ++read_generation_](ErrorCode ec,
                                                                                                  std::size_t) {
    self->EndRead(generation, ec, true);
  });
}

// Ends the read in progress once: when the stream calls back, or after
// Teardown. A read that waits behind our own close frame is suspended
// inside the stream, and when that close ends in an error (the peer already
// gone) the stream may never resume or complete it; without this a blocking
// Read would wait forever and an event connection would never finish.
// Only the stream's own call back touches the buffer it reads into.
template <class NextLayer>
void WsConnection<NextLayer>::EndRead(uint64_t generation, ErrorCode ec, bool from_stream) {
  if (generation != read_generation_ || !reading_) return;
  reading_ = false;
  idle_timer_.cancel();
  if (from_stream) {
    read_buffer_->Finish();
    read_buffer_.reset();
  }
  std::exchange(read_then_, nullptr)(ec);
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
    StartRead([self, out, done](ErrorCode e) {
      if (e) {
        *out = Fail(self->ReadError(e));
      } else {
        (*out)->kind = self->ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
        (*out)->data = std::move(self->read_data_);
      }
      done(e);
    });
  });
  return std::move(*out);
}

template <class NextLayer>
void WsConnection<NextLayer>::Start(EventConnection::Handlers handlers) {
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), handlers = std::move(handlers)]() mutable {
    if (self->started_) return;
    self->started_ = true;
    self->handlers_ = std::move(handlers);
    if (self->torn_down_) return self->MaybeFinish();
    if (self->open_ && !self->accepting_) self->ReadNext();
  });
}

template <class NextLayer>
void WsConnection<NextLayer>::ReadNext() {
  if (torn_down_) return MaybeFinish();
  StartRead([self = this->shared_from_this()](ErrorCode ec) {
    if (ec) {
      self->EndWith(self->ReadError(ec));
      return self->Teardown();
    }
    Message message{self->ws_.got_text() ? MessageKind::kText : MessageKind::kBinary, std::move(self->read_data_)};
    self->delivering_ = true;
    if (self->handlers_.on_message) self->handlers_.on_message(std::move(message));
    self->delivering_ = false;
    self->ReadNext();
  });
}

template <class NextLayer>
void WsConnection<NextLayer>::SetReadLimit(std::size_t bytes) {
  read_limit_ = bytes;
  // A read under way checks the limit at each frame it starts.
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->ws_.read_message_max(self->read_limit_); });
}

template <class NextLayer>
void WsConnection<NextLayer>::Close(uint16_t code, std::string reason) {
  close_requested_ = true;
  asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->BeginClose(code, std::move(reason), std::nullopt);
  });
}

// `why`, when given, is why the connection ends for the close handler, and
// what is queued but not yet on the wire is dropped so the close frame goes
// out next.
template <class NextLayer>
void WsConnection<NextLayer>::BeginClose(uint16_t code, std::string reason, std::optional<Error> why) {
  if (closing_ || torn_down_) return;
  if (why) EndWith(std::move(*why));
  closing_ = true;
  if (!open_ || !ws_.is_open()) return Teardown();
  close_timer_.expires_after(options_.write_timeout + kCloseGrace);
  close_timer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
    if (!ec) self->Teardown();
  });
  close_reason_ = ws::close_reason(code);
  close_reason_.reason = std::move(reason);
  if (why) DropUnsent();
  queue_.push_back({.kind = Outgoing::Kind::kClose});
  Pump();
}

template <class NextLayer>
void WsConnection<NextLayer>::EndWith(Error e) {
  if (!end_error_) end_error_ = std::move(e);
}

template <class NextLayer>
void WsConnection<NextLayer>::Teardown() {
  if (!torn_down_) {
    torn_down_ = true;
    closing_ = true;
    close_requested_ = true;
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    write_timer_.cancel();
    idle_timer_.cancel();
    close_timer_.cancel();
    ping_timer_.cancel();
    DropUnsent();
    if (!started_) hold_.reset();
    if (reading_) {
      // Normally the stream completes the read with an error first.
      asio::post(ws_.get_executor(), [self = this->shared_from_this(), generation = read_generation_] {
        self->EndRead(generation, asio::error::operation_aborted, false);
      });
    }
  }
  MaybeFinish();
}

// Calls the close handler once nothing of the connection is under way any
// more, so it is the last call; then lets go of the handlers, which may hold
// the connection's owner.
template <class NextLayer>
void WsConnection<NextLayer>::MaybeFinish() {
  if (!started_ || finished_ || !torn_down_ || reading_ || delivering_ || accepting_) return;
  finished_ = true;
  auto handlers = std::exchange(handlers_, {});
  if (handlers.on_close) {
    handlers.on_close(end_error_ ? *end_error_ : Error::Wrap("websocket", kClosed));
  }
  hold_.reset();
}

template <class NextLayer>
std::optional<uint16_t> WsConnection<NextLayer>::PeerCloseCode() const {
  int code = peer_close_code_.load();
  if (code < 0) return std::nullopt;
  return static_cast<uint16_t>(code);
}

}  // namespace qv::net::internal
