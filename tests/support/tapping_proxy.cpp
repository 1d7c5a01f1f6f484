/*
 * Runs a loopback TCP listener whose acceptor thread connects each client to the target port and
 * starts two pump threads, one per direction. Each pump copies bytes through unchanged and also
 * feeds them to its own Decoder. The Decoder appends the HTTP upgrade text and then each frame's
 * unmasked payload to that direction's shared log under mu_. Every thread polls with a short
 * timeout and checks stopping_, which lets the destructor end them before closing the sockets.
 */
#include "support/tapping_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::test {
namespace {

// Bounds how long a thread can take to notice stopping_.
constexpr int kPollMs = 100;

// Takes the HTTP upgrade, then WebSocket frames, from a byte stream that
// arrives in pieces, and appends what a reader of the stream sees.
class Decoder {
 public:
  void Feed(const char* data, std::size_t n, std::string& out) {
    buffer_.append(data, n);
    if (!upgraded_) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // The upgrade head is recorded whole, including its blank line, and frames are parsed only
      // after it.
      out.append(buffer_, 0, end + 4);
      buffer_.erase(0, end + 4);
      upgraded_ = true;
    }
    while (TakeFrame(out)) {
    }
  }

 private:
  bool TakeFrame(std::string& out) {
    if (buffer_.size() < 2) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
    const bool masked = (b[1] & 0x80) != 0;
    // The low 7 bits give the length: 126 means a 2-byte big-endian length follows and 127 an
    // 8-byte one, so 126 followed by 0x01 0x00 gives 256.
    uint64_t length = b[1] & 0x7f;
    std::size_t at = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (buffer_.size() < at + bytes) return false;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | b[at + i];
      at += bytes;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (buffer_.size() < at + 4) return false;
      std::memcpy(mask, b + at, 4);
      at += 4;
    }
    // Returns false and keeps the bytes until the whole frame has arrived, so the next Feed parses
    // it again from its start.
    if (buffer_.size() < at + length) return false;
    // Payloads of every frame kind are appended without separators, with the mask cycling every
    // four bytes.
    for (uint64_t i = 0; i < length; ++i) out.push_back(static_cast<char>(b[at + i] ^ mask[i % 4]));
    buffer_.erase(0, at + length);
    return true;
  }

  std::string buffer_;
  bool upgraded_ = false;
};

}  // namespace

Result<std::unique_ptr<TappingProxy>> TappingProxy::Start(uint16_t target_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Error::Format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const Error err = Error::Format("listen: {}", std::strerror(errno));
    close(fd);
    return Fail(err);
  }
  return std::unique_ptr<TappingProxy>(new TappingProxy(fd, ntohs(addr.sin_port), target_port));
}

TappingProxy::TappingProxy(int listener, uint16_t port, uint16_t target_port)
    : listener_(listener), port_(port), target_port_(target_port) {
  // Start allocates on the heap, so the `this` the thread captures stays fixed.
  acceptor_ = std::thread([this] { Accept(); });
}

TappingProxy::~TappingProxy() {
  stopping_ = true;
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  // Sockets are closed only after every pump has been joined, so no pump polls or writes a
  // descriptor already closed.
  for (int fd : sockets_) close(fd);
  close(listener_);
}

std::string TappingProxy::FromClient() const {
  std::lock_guard lock(mu_);
  return from_client_;
}

std::string TappingProxy::ToClient() const {
  std::lock_guard lock(mu_);
  return to_client_;
}

void TappingProxy::Accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    // Only this thread touches the lists until the destructor joins it.
    sockets_.push_back(client);
    sockets_.push_back(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server, true); });
    pumps_.emplace_back([this, client, server] { Pump(server, client, false); });
  }
}

void TappingProxy::Pump(int from, int to, bool from_client) {
  Decoder decoder;
  char buf[65536];
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) {
      // Either side closing closes the other, as a relay would.
      shutdown(to, SHUT_RDWR);
      return;
    }
    {
      std::lock_guard lock(mu_);
      decoder.Feed(buf, static_cast<std::size_t>(n), from_client ? from_client_ : to_client_);
    }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = write(to, buf + sent, static_cast<std::size_t>(n - sent));
      // A failed write ends this direction only, without shutting down either socket.
      if (w <= 0) return;
      sent += w;
    }
  }
}

}  // namespace qv::test
