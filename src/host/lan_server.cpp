#include "host/lan_server.h"

#include <arpa/inet.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "host/browser_session.h"
#include "webassets/webassets.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReadLimit = 16 * 1024;
constexpr size_t kAccessKeyBytes = 16;
constexpr auto kSlotWait = 2s;
constexpr auto kHandshakeLimit = 10s;
// Handshakes not yet finished each hold a thread for up to kHandshakeLimit;
// beyond these, from one address or in all, new ones are turned away, so no
// one can tie up the server's threads. A browser keeps a few connections for
// the page besides its WebSocket.
constexpr std::size_t kConnectionsPerAddress = 16;
constexpr int kPendingHandshakes = 32;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

net::HttpResponse Forbidden() { return net::HttpResponse(403, kPlainText, "forbidden\n"); }

// The host part of a Host header: "[::1]:7900" gives "::1", "pc:7900" gives "pc".
std::string_view HostOnly(std::string_view host) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return {};
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    return host.substr(1, end - 1);
  }
  auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsIpLiteral(std::string_view host) {
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// One place among the handshakes under way, if one is free.
class HandshakePlace {
 public:
  explicit HandshakePlace(std::atomic<int>& under_way) : under_way_(under_way) {
    taken_ = under_way_.fetch_add(1) < kPendingHandshakes;
    if (!taken_) under_way_.fetch_sub(1);
  }
  ~HandshakePlace() {
    if (taken_) under_way_.fetch_sub(1);
  }
  HandshakePlace(const HandshakePlace&) = delete;
  HandshakePlace& operator=(const HandshakePlace&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& under_way_;
  bool taken_ = false;
};

LanEnvironment WithDefaults(LanEnvironment env) {
  if (!env.capturer) env.capturer = capture::New;
  if (!env.injector) env.injector = [] { return input::OpenInjector(); };
  if (!env.clock) env.clock = &Clock::Steady();
  return env;
}

}  // namespace

// Holds the controller slot; giving it back wakes a controller waiting for it.
class LanServer::Slot {
 public:
  explicit Slot(LanServer& server) : server_(server) {}
  ~Slot() {
    {
      std::lock_guard lock(server_.mu_);
      server_.active_ = false;
    }
    server_.slot_freed_.notify_all();
  }

 private:
  LanServer& server_;
};

LanServer::LanServer(LanOptions options, LanEnvironment env)
    : opt_(std::move(options)),
      env_(WithDefaults(std::move(env))),
      http_(net::HttpServer::Options{.max_connections_per_address = kConnectionsPerAddress}) {
  http_.Handle("/viewer.js", [this](const net::HttpRequest& request) {
    if (!HostAllowed(request)) return Forbidden();
    return net::HttpResponse(200, "text/javascript; charset=utf-8", std::string(web::ViewerScript()));
  });
  http_.Handle("/e2e.js", [this](const net::HttpRequest& request) {
    if (!HostAllowed(request)) return Forbidden();
    return net::HttpResponse(200, "text/javascript; charset=utf-8", std::string(web::E2eScript()));
  });
  http_.HandleDefault([this](const net::HttpRequest& request) {
    if (!HostAllowed(request)) return Forbidden();
    return net::HttpResponse(200, "text/html; charset=utf-8", std::string(web::ViewerPage()));
  });
  http_.HandleWebSocket("/ws", [this](net::WebSocketRequest& request) { HandleBrowser(request); });
}

LanServer::~LanServer() = default;

Result<void> LanServer::Listen() {
  if (opt_.access_key.empty()) {
    auto key = RandomBytes(kAccessKeyBytes);
    if (!key) return Fail(Error::Wrap("lan: make access key", key.error()));
    opt_.access_key = Base64UrlEncode(*key);
  }
  return http_.Listen(opt_.addr);
}

std::string LanServer::Address() const { return http_.Address(); }

std::string LanServer::PageAddress() const {
  std::string host = Address();
  // A wildcard bind is reachable on this computer through loopback.
  if (host.starts_with("0.0.0.0:")) host = "127.0.0.1" + host.substr(7);
  if (host.starts_with("[::]:")) host = "[::1]" + host.substr(4);
  return "http://" + host + "/#key=" + opt_.access_key;
}

Result<void> LanServer::Serve(const Context& ctx) {
  serving_ = ctx;
  return http_.Serve(ctx);
}

Result<void> LanServer::Run(const Context& ctx) {
  if (auto r = Listen(); !r) return r;
  log::Printf("qvagent: listening on {}", Address());
  // The key is a credential: it goes to the terminal only, never to a log file.
  std::fprintf(stderr, "qvagent: open %s\n", PageAddress().c_str());
  std::fflush(stderr);
  return Serve(ctx);
}

bool LanServer::HostAllowed(const net::HttpRequest& request) const {
  const std::string header = request.Header("Host");
  std::string_view host = HostOnly(header);
  if (host.empty()) return false;
  if (EqualFold(host, "localhost") || IsIpLiteral(host)) return true;
  for (const auto& name : opt_.host_names) {
    if (EqualFold(host, name)) return true;
  }
  return false;
}

std::unique_ptr<LanServer::Slot> LanServer::TakeSlot() {
  std::unique_lock lock(mu_);
  if (!slot_freed_.wait_for(lock, kSlotWait, [this] { return !active_; })) return nullptr;
  active_ = true;
  return std::make_unique<Slot>(*this);
}

void LanServer::HandleBrowser(net::WebSocketRequest& request) {
  const net::HttpRequest& req = request.request();
  // Cheapest and least revealing first: a foreign page learns nothing, not
  // even whether a controller is connected.
  if (!HostAllowed(req) || req.Header("Origin").empty() || !net::SameOrigin(req)) {
    request.Refuse(Forbidden());
    return;
  }
  // The controller slot goes only to a browser that has proven the key.
  std::unique_ptr<Slot> slot;
  std::string from;
  Result<std::unique_ptr<LanChannel>> channel = Fail("lan: not accepted");
  {
    HandshakePlace place(pending_handshakes_);
    if (!place.taken()) {
      request.Refuse(net::HttpResponse(503, kPlainText, "too many connections\n"));
      return;
    }
    net::AcceptOptions accept;
    accept.connection.read_message_max = kReadLimit;
    accept.connection.write_buffer_bytes = 32 * 1024;
    accept.connection.write_timeout = 3s;
    accept.connection.idle_timeout = opt_.idle_timeout;
    auto accepted = request.Accept(accept);
    if (!accepted) return;
    from = (*accepted)->RemoteAddress();
    channel = LanChannel::Accept(
        std::move(*accepted), opt_.access_key, [&] { return (slot = TakeSlot()) != nullptr; }, *env_.clock,
        kHandshakeLimit);
  }
  if (!channel) {
    log::Printf("qvagent: browser from {} not admitted: {}", from, channel.error());
    return;
  }
  BrowserSession session(std::move(*channel), opt_, env_, serving_);
  session.Run();
}

}  // namespace qv::host
