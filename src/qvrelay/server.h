#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"

namespace qv::qvrelay {

struct Options {
  std::string addr = "127.0.0.1:8080";
  // The device database; empty means DefaultDatabasePath().
  std::string db_path;
  // PEM files; with both set the service speaks TLS (https, wss).
  std::string tls_cert;
  std::string tls_key;
  // The address users reach the service by, as they would type it.
  std::string public_url;
  // Only a request from this address may name its client in X-Forwarded-For.
  std::string trusted_proxy;
  int max_connections_per_address = 64;
  // How long a new connection may take to register or join before it is
  // closed, so sockets that never sign in hold nothing.
  std::chrono::milliseconds first_message_deadline{10000};
  // Devices no host has registered for this many days are forgotten.
  int device_retention_days = 180;
  // New device IDs one client address may obtain per hour.
  int new_ids_per_hour = 60;
  // The folder "qvrelay publish" writes releases to; empty serves none.
  std::string release_dir;
  // The accounts' configuration file (see LoadAccountsConfig); empty runs
  // no account service.
  std::string accounts_config;
};

// "$XDG_DATA_HOME/qvrelay/relay.db", or under "~/.local/share".
Result<std::string> DefaultDatabasePath();

// The relay service: hosts register on "/ws/agent", viewers join on
// "/ws/viewer", the browser viewer is served at "/", "/healthz" answers
// 200 while the service runs, and the published release is served at
// "/dl/release.json" and its executables' fixed paths.
class Server {
 public:
  explicit Server(Options options);
  ~Server();

  // Opens the database and binds the listen address.
  Result<void> Open();
  // The bound address ("host:port").
  std::string Address() const;
  // Serves until `ctx` ends, then closes every connection with 1001.
  Result<void> Serve(const Context& ctx);
  // Reads the certificate and key again; new connections use them.
  Result<void> ReloadCertificate();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::qvrelay
