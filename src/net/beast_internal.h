#pragma once

// Shared by net/'s own sources only: it pulls in Beast and Asio, which must
// stay out of every public header.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/http_server.h"
#include "net/websocket.h"

namespace qv::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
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

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  using Stream = ws::stream<beast::tcp_stream>;

  ConnectionImpl(beast::tcp_stream stream, ConnectionOptions options, std::string remote);

  // Opening handshakes; each runs once, before the connection is shared.
  Result<void> Accept(const http::request<http::string_body>& request);
  Result<void> Handshake(const Context& ctx, const std::string& name, const std::string& port,
                         const std::string& host_header, const std::string& target, const DialOptions& options);

  Result<void> Write(bool binary, const void* data, std::size_t size);
  Result<void> Ping(std::string_view payload);
  Result<Message> Read();
  void Close(uint16_t code, std::string reason);

  std::optional<uint16_t> PeerCloseCode() const;
  const std::string& remote() const { return remote_; }

 private:
  void ApplyOptions();
  void ArmWriteTimer(uint64_t generation);
  Error WriteError(ErrorCode ec);
  // Runs one write-side operation under the write lock and deadline.
  template <typename Start>
  Result<void> Transmit(Start start);
  void ArmIdleTimer();
  void Teardown();
  Error ReadError(ErrorCode ec);

  Stream ws_;
  ConnectionOptions options_;
  const std::string remote_;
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
  std::chrono::steady_clock::time_point last_activity_;
};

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
// refused upgrades.
http::response<http::string_body> ToBeast(const HttpResponse& response, unsigned version, bool keep_alive);

}  // namespace qv::net::internal
