#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"
#include "support/http_get.h"

namespace qv::net::testing {

// An HttpServer on 127.0.0.1 with a free port, serving on its own thread
// until the fixture is destroyed.
class ServingServer {
 public:
  explicit ServingServer(HttpServer::Options options = {});
  ~ServingServer();

  HttpServer& server() { return server_; }
  // Binds and starts serving; routes must be set first.
  void Start();
  // Ends serving and returns what Serve returned.
  Result<void> Stop();
  std::string Url(const std::string& scheme, const std::string& path) const;

 private:
  HttpServer server_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  Result<void> served_;
};

using test::HttpGet;
using test::HttpResult;

}  // namespace qv::net::testing
