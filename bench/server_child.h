#pragma once

// A server under measurement in a child process, so that its CPU time and
// memory are its own and not the load client's.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::bench {

class ServerChild {
 public:
  // Forks a child that runs `serve`, which binds a loopback port, passes it
  // to `ready` and serves until it is terminated. Call it before this
  // process starts any thread, as fork requires.
  static Result<std::unique_ptr<ServerChild>> Fork(
      std::function<void(const std::function<void(uint16_t)>& ready)> serve);
  // Runs the program `argv` with its standard output and error going to
  // `log_path`, and waits for it to log "listening on host:port".
  static Result<std::unique_ptr<ServerChild>> Spawn(const std::vector<std::string>& argv, const std::string& log_path);

  // Terminates the child and waits for it (bounded).
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // "host:port" it listens on.
  const std::string& address() const { return address_; }
  // Its CPU time (user plus system) in seconds.
  double CpuSeconds() const;
  // Its resident memory in kilobytes.
  double RssKb() const;

 private:
  explicit ServerChild(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  std::string address_;
};

// The qvrelay program `exe` on a loopback port it picks, its database and log
// in the folder `dir`, with `extra` arguments.
Result<std::unique_ptr<ServerChild>> SpawnRelay(const std::string& exe, const std::string& dir,
                                                const std::vector<std::string>& extra = {});

// Raises this process's soft limit on open files to its hard limit, so that
// thousands of sockets fit; children inherit it. False when it stays below
// `needed`.
bool RaiseOpenFileLimit(std::size_t needed);

// Runs this process ahead of ordinary ones (at `nice`, below zero), and so
// the threads and children it starts afterwards. On a machine shared with
// other work, the tail latency of a server otherwise measures how long the
// neighbours keep it waiting for a core. False when not permitted.
bool RaisePriority(int nice);

}  // namespace qv::bench
