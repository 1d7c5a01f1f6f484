#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::test {

// A TCP proxy on a loopback port that forwards every connection to
// `target_port` and records what passes, as a relay operator tapping its own
// service could: the HTTP upgrade as it is, then the payload of each
// WebSocket frame, unmasked. Recorded per direction, across all connections.
class TappingProxy {
 public:
  static Result<std::unique_ptr<TappingProxy>> Start(uint16_t target_port);
  ~TappingProxy();
  TappingProxy(const TappingProxy&) = delete;
  TappingProxy& operator=(const TappingProxy&) = delete;

  uint16_t port() const { return port_; }
  // What the client (the host) sent, and what it was sent.
  std::string FromClient() const;
  std::string ToClient() const;

 private:
  TappingProxy(int listener, uint16_t port, uint16_t target_port);
  void Accept();
  void Pump(int from, int to, bool from_client);

  int listener_;
  uint16_t port_;
  uint16_t target_port_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string from_client_, to_client_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace qv::test
