#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "qvrelay/publish.h"
#include "qvrelay/server.h"

namespace {

// Every connection is a socket, and the usual soft limit (1,024) would stop
// the service well short of the connections it can carry.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc > 1 && std::string_view(argv[1]) == "publish")
    return qvrelay::PublishMain(std::vector<std::string>(argv + 2, argv + argc));
  if (argc > 1 && std::string_view(argv[1]) == "release-key")
    return qvrelay::ReleaseKeyMain(std::vector<std::string>(argv + 2, argv + argc));
  log::SetProgram("qvrelay");
  // Frames of up to megabytes come and go all the time. By default glibc
  // gives each one fresh pages (an mmap, or heap it trimmed after the last
  // free), and the page faults and zero-filling cost more than forwarding
  // the bytes; keep freed memory for the next frames instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  RaiseOpenFileLimit();
  qvrelay::Options opt;
  FlagSet flags("qvrelay");
  flags.StringVar(&opt.addr, "addr", opt.addr, "listen address (host:port; \":443\" listens on every interface)");
  flags.StringVar(&opt.db_path, "db", "", "device database (default: $XDG_DATA_HOME/qvrelay/relay.db)");
  flags.StringVar(&opt.tls_cert, "tls-cert", "", "TLS certificate chain, PEM (reloaded on SIGHUP)");
  flags.StringVar(&opt.tls_key, "tls-key", "", "TLS private key, PEM (reloaded on SIGHUP)");
  flags.StringVar(&opt.public_url, "public-url", "",
                  "address users reach this service by, e.g. https://relay.example.org");
  flags.StringVar(&opt.trusted_proxy, "trusted-proxy", "",
                  "address of the reverse proxy whose X-Forwarded-For names the client; set it behind a proxy");
  flags.StringVar(&opt.release_dir, "release-dir", "",
                  "folder of the published release (see \"qvrelay publish -h\"); served at /dl/");
  flags.StringVar(&opt.accounts_config, "accounts", "",
                  "accounts configuration, JSON (secret, devCode or smsWebhook, oidc); none: no accounts");
  flags.IntVar(&opt.max_connections_per_address, "max-conns-per-addr", opt.max_connections_per_address,
               "connections allowed from one client address (IPv6: one /64); 0: no limit");
  flags.IntVar(&opt.device_retention_days, "device-retention-days", opt.device_retention_days,
               "forget devices whose host has not registered for this many days");
  flags.IntVar(&opt.new_ids_per_hour, "new-ids-per-hour", opt.new_ids_per_hour,
               "new device IDs one client address may obtain per hour");
  ParseOrExit(flags, argc, argv);

  // Signals are blocked before any other thread starts, so they reach the
  // watcher instead of ending the process.
  std::atomic<qvrelay::Server*> serving{nullptr};
  InterruptContext interrupt([&serving] {
    qvrelay::Server* server = serving.load();
    if (!server) return;
    if (auto r = server->ReloadCertificate(); !r) {
      log::Printf("qvrelay: reload certificate: {}", r.error());
    } else {
      log::Line("qvrelay: certificate reloaded");
    }
  });
  qvrelay::Server server(opt);
  serving = &server;
  if (auto r = server.Open(); !r) {
    log::Printf("qvrelay: {}", r.error());
    return 1;
  }
  log::Printf("qvrelay: listening on {}", server.Address());
  if (auto r = server.Serve(interrupt.ctx()); !r) {
    log::Printf("qvrelay: {}", r.error());
    return 1;
  }
  serving = nullptr;
  log::Line("qvrelay: stopped");
  return 0;
}
