#include "net_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::net::testing {

ServingServer::ServingServer(HttpServer::Options options) : server_(options), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

ServingServer::~ServingServer() { (void)Stop(); }

void ServingServer::Start() {
  auto listened = server_.Listen("127.0.0.1:0");
  ASSERT_TRUE(listened) << listened.error().message();
  thread_ = std::thread([this] { served_ = server_.Serve(ctx_); });
}

Result<void> ServingServer::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  return served_;
}

std::string ServingServer::Url(const std::string& scheme, const std::string& path) const {
  return scheme + "://" + server_.Address() + path;
}

}  // namespace qv::net::testing

namespace {

// The machine's proxy settings must not send these loopback tests elsewhere;
// tests that want a proxy set the variables themselves.
const bool kProxiesCleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace
