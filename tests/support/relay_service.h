#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "qvrelay/server.h"

namespace qv::test {

// The relay service on a free loopback port, serving on a thread of its own
// until stopped or destroyed. Header-only, so only the tests that include it
// link the service.
class RelayService {
 public:
  RelayService() = default;
  ~RelayService() { Stop(); }
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Opens a service with `options`, on a free loopback port whatever their
  // address, and serves it; a service already running is stopped first.
  void Start(qvrelay::Options options) {
    Stop();
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<qvrelay::Server>(std::move(options));
    auto opened = server_->Open();
    ASSERT_TRUE(opened) << opened.error().message();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { served_ = server_->Serve(ctx); });
  }
  // Ends serving and checks that it ended cleanly; nothing when not serving.
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
    EXPECT_TRUE(served_) << served_.error().message();
  }

  // "127.0.0.1:PORT" of the running service.
  std::string Address() const { return server_->Address(); }
  std::string Url() const { return "http://" + Address(); }

 private:
  std::unique_ptr<qvrelay::Server> server_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  Result<void> served_;
};

}  // namespace qv::test
