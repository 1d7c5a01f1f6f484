#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.h"
#include "base/url.h"
#include "net/beast_internal.h"

namespace qv::net {
namespace internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCloseGrace = std::chrono::seconds(1);

struct Pool {
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
};

bool IsClosedError(const ErrorCode& ec) {
  return ec == ws::error::closed || ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

}  // namespace

asio::io_context& IoContext() {
  // Never destroyed: its threads run until the process exits, so no handler
  // can outlive the context it runs on.
  static Pool* pool = [] {
    auto* p = new Pool;
    for (int i = 0; i < 2; ++i) std::thread([p] { p->ioc.run(); }).detach();
    return p;
  }();
  return pool->ioc;
}

Strand NewStrand() { return asio::make_strand(IoContext()); }

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

ConnectionImpl::ConnectionImpl(beast::tcp_stream stream, ConnectionOptions options, std::string remote)
    : ws_(std::move(stream)),
      options_(options),
      remote_(std::move(remote)),
      write_timer_(ws_.get_executor()),
      close_timer_(ws_.get_executor()),
      idle_timer_(ws_.get_executor()) {
  ApplyOptions();
}

void ConnectionImpl::ApplyOptions() {
  // Deadlines are ours (one timer per direction); the stream's own timers
  // would leak a write's deadline into the next read.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  ws_.read_message_max(options_.read_message_max);
  ws_.write_buffer_bytes(options_.write_buffer_bytes);
  // Beast splits messages into 4 KB frames by default, at a tenth of the
  // throughput.
  ws_.auto_fragment(false);
  ws_.control_callback([this](ws::frame_type, beast::string_view) { last_activity_ = Clock::now(); });
}

Result<void> ConnectionImpl::Handshake(const Context& ctx, const std::string& name, const std::string& port,
                                       const std::string& host_header, const std::string& target,
                                       const DialOptions& options) {
  auto self = shared_from_this();
  auto response = std::make_shared<ws::response_type>();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  CancelCallback on_cancel = ctx.OnCancel([self] { asio::post(self->ws_.get_executor(), [self] { self->Teardown(); }); });

  auto resolver = std::make_shared<tcp::resolver>(ws_.get_executor());
  ErrorCode ec = Await(ws_.get_executor(), [&, self, resolver, response, timed_out](auto done) {
    close_timer_.expires_after(options.handshake_timeout);
    close_timer_.async_wait([self, resolver, timed_out](ErrorCode e) {
      if (e) return;
      timed_out->store(true);
      resolver->cancel();
      self->Teardown();
    });
    if (torn_down_) return done(asio::error::operation_aborted);
    resolver->async_resolve(
        name, port, [&, self, resolver, response, done](ErrorCode e, tcp::resolver::results_type results) {
          if (e) return done(e);
          if (torn_down_) return done(asio::error::operation_aborted);
          beast::get_lowest_layer(ws_).async_connect(
              results, [&, self, response, done](ErrorCode e2, const tcp::endpoint&) {
                if (e2) return done(e2);
                if (torn_down_) return done(asio::error::operation_aborted);
                beast::get_lowest_layer(ws_).expires_never();
                ws_.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
                  for (const auto& [k, v] : headers) req.set(k, v);
                }));
                ws_.async_handshake(*response, host_header, target, [self, done](ErrorCode e3) { done(e3); });
              });
        });
  });
  asio::post(ws_.get_executor(), [self] { self->close_timer_.cancel(); });
  if (!ec) return {};
  if (timed_out->load()) return Fail(Error::Wrap("handshake", kTimeout));
  if (ctx.Done()) return Fail(Error::Wrap("handshake", *ctx.Err()));
  if (ec == ws::error::upgrade_declined) {
    return Fail(Error::Format("handshake refused: status {}: {}", response->result_int(), response->body()));
  }
  return Fail(Error::Format("handshake: {}", ec.message()));
}

void ConnectionImpl::ArmWriteTimer(uint64_t generation) {
  write_timer_.expires_after(options_.write_timeout);
  write_timer_.async_wait([self = shared_from_this(), generation](ErrorCode ec) {
    if (ec || !self->writing_ || self->write_generation_ != generation) return;
    self->write_timed_out_ = true;
    self->Teardown();
  });
}

Error ConnectionImpl::WriteError(ErrorCode ec) {
  if (write_timed_out_) return Error::Wrap("websocket write", kTimeout);
  if (closing_ || IsClosedError(ec)) return Error::Wrap("websocket write", kClosed);
  return Error::Format("websocket write: {}", ec.message());
}

template <typename Start>
Result<void> ConnectionImpl::Transmit(Start start) {
  std::lock_guard lock(write_mu_);
  auto self = shared_from_this();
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

Result<void> ConnectionImpl::Write(bool binary, const void* data, std::size_t size) {
  return Transmit([&](auto finish) {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data, size), [finish](ErrorCode e, std::size_t) { finish(e); });
  });
}

Result<void> ConnectionImpl::Ping(std::string_view payload) {
  if (payload.size() > 125) return Fail("websocket ping: payload too long");
  return Transmit([&](auto finish) {
    ws_.async_ping(ws::ping_data(payload.data(), payload.size()), [finish](ErrorCode e) { finish(e); });
  });
}

void ConnectionImpl::ArmIdleTimer() {
  idle_timer_.expires_at(last_activity_ + options_.idle_timeout);
  idle_timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (ec || !self->reading_) return;
    if (Clock::now() - self->last_activity_ >= self->options_.idle_timeout) {
      self->idle_timed_out_ = true;
      self->Teardown();
      return;
    }
    self->ArmIdleTimer();
  });
}

Error ConnectionImpl::ReadError(ErrorCode ec) {
  if (idle_timed_out_) return Error::Wrap("websocket read", kTimeout);
  if (ec == ws::error::message_too_big) return Error::New("websocket read: message too big");
  // The peer's close frame counts even when answering it failed because the
  // peer had already dropped the connection.
  if (const auto reason = ws_.reason(); reason.code != ws::close_code::none) {
    peer_close_code_ = reason.code;
    return Error::Wrap(fmt::format("websocket read: close {}", reason.code), kClosed);
  }
  if (closing_ || torn_down_ || IsClosedError(ec)) return Error::Wrap("websocket read", kClosed);
  return Error::Format("websocket read: {}", ec.message());
}

Result<Message> ConnectionImpl::Read() {
  std::lock_guard lock(read_mu_);
  auto self = shared_from_this();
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

void ConnectionImpl::Close(uint16_t code, std::string reason) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->closing_ || self->torn_down_) return;
    self->closing_ = true;
    if (!self->ws_.is_open()) return self->Teardown();
    self->close_timer_.expires_after(kCloseGrace);
    self->close_timer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->Teardown();
    });
    ws::close_reason why(code);
    why.reason = reason;
    self->ws_.async_close(why, [self](ErrorCode) { self->Teardown(); });
  });
}

void ConnectionImpl::Teardown() {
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

std::optional<uint16_t> ConnectionImpl::PeerCloseCode() const {
  int code = peer_close_code_.load();
  if (code < 0) return std::nullopt;
  return static_cast<uint16_t>(code);
}

}  // namespace internal

Connection::Connection(std::shared_ptr<internal::ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { impl_->Close(1000, {}); }

Result<void> Connection::Send(MessageKind kind, std::span<const uint8_t> data) {
  return impl_->Write(kind == MessageKind::kBinary, data.data(), data.size());
}

Result<void> Connection::SendText(std::string_view text) { return impl_->Write(false, text.data(), text.size()); }

Result<void> Connection::SendBinary(std::span<const uint8_t> data) {
  return impl_->Write(true, data.data(), data.size());
}

Result<void> Connection::Ping(std::string_view payload) { return impl_->Ping(payload); }

Result<Message> Connection::Read() { return impl_->Read(); }

void Connection::Close(uint16_t code, std::string_view reason) { impl_->Close(code, std::string(reason)); }

std::optional<uint16_t> Connection::PeerCloseCode() const { return impl_->PeerCloseCode(); }

const std::string& Connection::RemoteAddress() const { return impl_->remote(); }

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view url, const DialOptions& options) {
  auto fail = [&](const Error& e) { return Fail(Error::Wrapf(e, "websocket dial {}", url)); };
  auto parsed = ParseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "ws") return fail(Error::Format("unsupported scheme {}", Quote(parsed->scheme)));
  if (parsed->host.empty()) return fail(Error::New("missing host"));
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->query.empty()) target += "?" + parsed->query;
  const std::string port = parsed->port.empty() ? "80" : parsed->port;
  const std::string host_header = parsed->HostPort();

  auto impl = std::make_shared<internal::ConnectionImpl>(internal::beast::tcp_stream(internal::NewStrand()),
                                                         options.connection, host_header);
  if (auto r = impl->Handshake(ctx, parsed->host, port, host_header, target, options); !r) {
    impl->Close(1000, {});
    return fail(r.error());
  }
  return std::make_shared<Connection>(std::move(impl));
}

}  // namespace qv::net
