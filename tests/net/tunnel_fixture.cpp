#include "tunnel_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

namespace qv::net::testing {
namespace {

// OpenSSL writes to its sockets with write(), which raises SIGPIPE when a
// client has gone; the fixtures handle the error instead.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void SetTimeouts(int fd, int seconds) {
  timeval limit{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      Track(fd);
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

void LoopbackServer::Track(int fd) {
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
  // Bounds every blocking call of the fixture.
  SetTimeouts(fd, 20);
}

void LoopbackServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void Pump(int a, SSL* a_tls, int b) {
  char buf[16384];
  for (;;) {
    if (a_tls == nullptr || SSL_pending(a_tls) == 0) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 20000) <= 0) return;
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(b, buf, sizeof buf, 0);
        if (n <= 0) return;
        std::string chunk(buf, static_cast<size_t>(n));
        if (a_tls != nullptr) {
          if (SSL_write(a_tls, chunk.data(), static_cast<int>(chunk.size())) <= 0) return;
        } else if (!SendAll(a, chunk)) {
          return;
        }
      }
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = a_tls != nullptr ? SSL_read(a_tls, buf, sizeof buf) : ::recv(a, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(b, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

TlsFront::TlsFront(const KeyPair& identity, uint16_t backend_port) : backend_port_(backend_port) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx_, x);
  SSL_CTX_use_PrivateKey(ctx_, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  Start();
}

TlsFront::~TlsFront() {
  Stop();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::server_name() {
  std::lock_guard lock(mu_);
  return server_name_;
}

void TlsFront::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(mu_);
      server_name_ = name;
    }
    int backend = ConnectLoopback(backend_port_);
    if (backend >= 0) {
      Track(backend);
      Pump(fd, ssl, backend);
      ::shutdown(backend, SHUT_RDWR);
    }
  }
  SSL_free(ssl);
}

ConnectProxy::ConnectProxy(std::string authorization) : authorization_(std::move(authorization)) { Start(); }

ConnectProxy::~ConnectProxy() { Stop(); }

std::string ConnectProxy::last_request() {
  std::lock_guard lock(mu_);
  return last_request_;
}

std::string ConnectProxy::last_authorization() {
  std::lock_guard lock(mu_);
  return last_authorization_;
}

void ConnectProxy::Serve(int fd) {
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  std::string authorization;
  if (auto at = head.find("\r\nProxy-Authorization: "); at != std::string::npos) {
    at += 23;
    authorization = head.substr(at, head.find("\r\n", at) - at);
  }
  {
    std::lock_guard lock(mu_);
    last_request_ = line;
    last_authorization_ = authorization;
  }
  if (!authorization_.empty() && authorization != authorization_) {
    SendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\n\r\n");
    return;
  }
  // "CONNECT host:port HTTP/1.1"; only loopback targets.
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  const std::string target = line.substr(first + 1, second - first - 1);
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  if (line.substr(0, first) != "CONNECT" || (host != "127.0.0.1" && host != "localhost")) {
    SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int backend = ConnectLoopback(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (backend < 0) {
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  Track(backend);
  if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) Pump(fd, nullptr, backend);
  ::shutdown(backend, SHUT_RDWR);
}

SilentServer::SilentServer() { Start(); }

SilentServer::~SilentServer() { Stop(); }

void SilentServer::Serve(int fd) {
  char buf[4096];
  if (::recv(fd, buf, sizeof buf, 0) > 0) received.Fire();
  // Holds the connection open, unanswered, until the fixture ends.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace qv::net::testing
