#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "capture/capturer.h"
#include "input/injector.h"
#include "net/http_server.h"
#include "stream/run.h"

namespace qv::lan {

struct Options {
  std::string addr = "127.0.0.1:7900";
  // Handed to the stream loop, which normalises them.
  int fps = 0;
  int jpeg_quality = 0;
  int max_width = 0;
  int max_kbps = 0;
  bool allow_input = false;
};

// Where the server gets its screen, input and time; the defaults are the
// real ones.
struct Environment {
  capture::Factory capturer;                                           // default: capture::New
  std::function<Result<std::unique_ptr<input::Injector>>()> injector;  // default: input::OpenInjector()
  std::function<std::chrono::steady_clock::time_point()> now;          // paces "input-error" reports
};

// The LAN mode's server: plain HTTP with the browser viewer's page ("/" and
// every other path) and script ("/viewer.js"), and one controlling browser at
// a time on the "/ws" WebSocket, which gets the screen stream and may send
// input. A second controller is refused with 409 until the first has ended.
class Server {
 public:
  explicit Server(Options options, Environment env = {});
  ~Server();

  // Binds the listen address.
  Result<void> Listen();
  // The bound address ("host:port"), once listening.
  std::string Address() const;
  // Serves until `ctx` ends (no error) or the listener fails (its error).
  Result<void> Serve(const Context& ctx);
  // Listen, log the address, then Serve.
  Result<void> Run(const Context& ctx);

 private:
  void HandleController(net::WebSocketRequest& request, const Context& server_ctx);

  Options opt_;
  Environment env_;
  net::HttpServer http_;
  std::mutex mu_;
  bool active_ = false;  // a controller is connected; guarded by mu_
  Context serving_ = Context::Background();
};

}  // namespace qv::lan
