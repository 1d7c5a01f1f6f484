#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/capturer.h"
#include "input/injector.h"
#include "net/http_server.h"
#include "stream/encoder.h"

namespace qv::host {

struct LanOptions {
  std::string addr = "127.0.0.1:7900";
  stream::Options stream;  // normalised by the stream loop
  bool allow_input = false;
  // Names besides IP literals and "localhost" that the page may be reached
  // by. Any other Host header is refused, so a web page that rebinds its own
  // name to this computer cannot reach the server.
  std::vector<std::string> host_names;
  // The key a controller must prove it knows; empty makes a random one per run.
  std::string access_key;
  // The controller is pinged this often, and dropped once nothing at all has
  // arrived from it for `idle_timeout`, so a silent one cannot hold the slot.
  std::chrono::milliseconds ping_interval{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
};

// Where the server gets its screen, input and time; the defaults are the
// real ones.
struct LanEnvironment {
  capture::Factory capturer;                                           // default: capture::New
  std::function<Result<std::unique_ptr<input::Injector>>()> injector;  // default: input::OpenInjector()
  Clock* clock = nullptr;  // paces "input-error" reports, ends handshakes; default: Clock::Steady()
};

// The LAN mode's server: plain HTTP with the browser viewer's page ("/" and
// every other path) and scripts ("/viewer.js", "/e2e.js"), and one
// controlling browser at a time on the "/ws" WebSocket, which gets the screen
// stream and may send input. Every request must name this computer in its
// Host header; "/ws" also needs a same-origin Origin, and then the browser
// proves the per-run access key in the end-to-end handshake (LanChannel)
// without sending it. A second controller that proves it is refused as busy
// while the first is connected. At most a few connections from one address
// are served at a time.
class LanServer {
 public:
  explicit LanServer(LanOptions options, LanEnvironment env = {});
  ~LanServer();

  // Binds the listen address.
  Result<void> Listen();
  // The bound address ("host:port"), once listening.
  std::string Address() const;
  // The address a browser opens, with the access key in its fragment, so the
  // key never reaches a server log or a Referer header.
  std::string PageAddress() const;
  const std::string& AccessKey() const { return opt_.access_key; }
  // Serves until `ctx` ends (no error) or the listener fails (its error).
  Result<void> Serve(const Context& ctx);
  // Listen, log the address, print the page address to standard error, then Serve.
  Result<void> Run(const Context& ctx);

 private:
  class Slot;
  bool HostAllowed(const net::HttpRequest& request) const;
  // The controller slot, waiting up to 2 s for a session that is ending, so a
  // reloading page is not refused by its own previous connection.
  std::unique_ptr<Slot> TakeSlot();
  void HandleBrowser(net::WebSocketRequest& request);

  LanOptions opt_;
  LanEnvironment env_;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  bool active_ = false;  // a controller is connected; guarded by mu_
  std::atomic<int> pending_handshakes_{0};
  Context serving_ = Context::Background();
  // Last: destroying it waits for the handler threads, which use the members above.
  net::HttpServer http_;
};

}  // namespace qv::host
