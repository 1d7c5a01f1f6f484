/*
 * Builds plain-TCP WebSocket connections and runs every connection on one shared pool of two I/O
 * threads. IoContext starts that pool on first use, and NewStrand gives each connection its own
 * strand on it, so one connection's handlers never run at the same time. The accept and dial
 * functions build a WsConnection over a tcp_stream and run its opening handshake; on failure they
 * close it before returning the error. Connection and EventConnection are thin front ends that
 * forward each call to the shared ConnectionImpl, and destroying either one closes it with code
 * 1000.
 */
#include <thread>

#include "net/ws_connection.h"

namespace qv::net {
namespace internal {

namespace {

// The work guard keeps run() from returning while no handler is queued, so both threads stay alive
// even with zero connections; the 2 is the context's concurrency hint and matches the two threads
// started below.
struct Pool {
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
};

using PlainConnection = WsConnection<beast::tcp_stream>;

}  // namespace

asio::io_context& IoContext() {
  // Never destroyed: its threads run until the process exits, so no handler
  // can outlive the context it runs on.
  static Pool* pool = [] {
    auto* p = new Pool;
    // The threads are detached and capture the raw pointer, which stays valid because the Pool is
    // never deleted.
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

Result<std::shared_ptr<ConnectionImpl>> AcceptWebSocket(beast::tcp_stream stream,
                                                        const http::request<http::string_body>& request,
                                                        const ConnectionOptions& options, std::string remote) {
  // This is the server side (true), with no TLS context to keep and nothing to hold. Accept blocks
  // the calling thread until the handshake ends or the write timeout tears the connection down.
  auto impl = std::make_shared<PlainConnection>(options, std::move(remote), true, nullptr, nullptr, std::move(stream));
  if (auto r = impl->Accept(request); !r) {
    // Close on a connection whose handshake failed goes straight to Teardown, because BeginClose
    // finds it not open.
    impl->Close(1000, {});
    return Fail(r.error());
  }
  return impl;
}

std::shared_ptr<ConnectionImpl> AcceptWebSocketEvents(beast::tcp_stream stream,
                                                      std::shared_ptr<const http::request<http::string_body>> request,
                                                      const ConnectionOptions& options, std::string remote,
                                                      std::shared_ptr<void> hold) {
  // `hold` is released only once the connection has ended. AcceptAsync returns at once, and the
  // handlers given to Start begin after the handshake succeeds.
  auto impl =
      std::make_shared<PlainConnection>(options, std::move(remote), true, nullptr, std::move(hold), std::move(stream));
  impl->AcceptAsync(std::move(request));
  return impl;
}

Result<std::shared_ptr<ConnectionImpl>> DialPlain(const Context& ctx, const DialTarget& target,
                                                  const DialOptions& options) {
  // This is the client side on a fresh strand; remote is the dialled host_port, not a resolved
  // address.
  auto impl =
      std::make_shared<PlainConnection>(options.connection, target.host_port, false, nullptr, nullptr, NewStrand());
  // Plain TCP has no security step, so the upgrade starts as soon as the socket connects.
  auto nothing_to_secure = [](PlainConnection::Stream&, const DialTarget&, DialDone done) { done(std::nullopt); };
  if (auto r = impl->Connect(ctx, target, options, nothing_to_secure); !r) {
    impl->Close(1000, {});
    return Fail(r.error());
  }
  return impl;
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

}  // namespace qv::net

namespace qv::net {

EventConnection::EventConnection(std::shared_ptr<internal::ConnectionImpl> impl) : impl_(std::move(impl)) {}

EventConnection::~EventConnection() { impl_->Close(1000, {}); }

void EventConnection::Start(Handlers handlers) { impl_->Start(std::move(handlers)); }

bool EventConnection::SendText(std::string text) {
  // The text is moved into shared storage so that the queued entry owns it; offset 0 sends all of
  // it.
  return impl_->Send(false, std::make_shared<const std::string>(std::move(text)), 0);
}

bool EventConnection::SendBinary(std::shared_ptr<const std::string> data, std::size_t offset) {
  return impl_->Send(true, std::move(data), offset);
}

void EventConnection::Close(uint16_t code, std::string_view reason) { impl_->Close(code, std::string(reason)); }

void EventConnection::SetReadLimit(std::size_t bytes) { impl_->SetReadLimit(bytes); }

std::size_t EventConnection::QueuedBytes() const { return impl_->QueuedBytes(); }

std::optional<uint16_t> EventConnection::PeerCloseCode() const { return impl_->PeerCloseCode(); }

const std::string& EventConnection::RemoteAddress() const { return impl_->remote(); }

}  // namespace qv::net
