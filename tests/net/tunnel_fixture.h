#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/one_shot.h"
#include "support/test_ca.h"

namespace qv::net::testing {

using qv::test::KeyPair;
using qv::test::TestCa;

// Accepts TCP connections on 127.0.0.1 and serves each on a thread of its
// own until the fixture is destroyed.
class LoopbackServer {
 public:
  LoopbackServer();
  virtual ~LoopbackServer();
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 protected:
  // Starts accepting; call last in the derived constructor.
  void Start();
  // Ends accepting and every connection; call first in the derived destructor.
  void Stop();
  virtual void Serve(int fd) = 0;
  // Registers a socket that Stop shuts down, so no serving thread blocks forever.
  void Track(int fd);

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// Copies bytes both ways between two sockets (either may be TLS) until one
// side ends.
void Pump(int a, SSL* a_tls, int b);

// Opens a TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);

// Terminates TLS with `identity` and forwards the plain bytes to a backend
// port on 127.0.0.1. Remembers the last SNI name a client sent.
class TlsFront : public LoopbackServer {
 public:
  TlsFront(const KeyPair& identity, uint16_t backend_port);
  ~TlsFront() override;
  std::string server_name();

 protected:
  void Serve(int fd) override;

 private:
  SSL_CTX* ctx_ = nullptr;
  uint16_t backend_port_;
  std::mutex mu_;
  std::string server_name_;
};

// An HTTP proxy that only tunnels (CONNECT) to 127.0.0.1 or localhost, and
// asks for `authorization` (a Proxy-Authorization value) when it is set.
class ConnectProxy : public LoopbackServer {
 public:
  explicit ConnectProxy(std::string authorization = {});
  ~ConnectProxy() override;
  // The request line and Proxy-Authorization of the last request.
  std::string last_request();
  std::string last_authorization();

 protected:
  void Serve(int fd) override;

 private:
  std::string authorization_;
  std::mutex mu_;
  std::string last_request_;
  std::string last_authorization_;
};

// Accepts, reads what the client sends, fires `received` and never answers.
class SilentServer : public LoopbackServer {
 public:
  SilentServer();
  ~SilentServer() override;
  OneShot received;

 protected:
  void Serve(int fd) override;
};

}  // namespace qv::net::testing
