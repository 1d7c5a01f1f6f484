/*
 * Wires the relay service together: Impl builds an HTTP server whose plain routes first run the
 * proxy check and then answer with the web pages, the release files from release_dir, or the
 * account pages, and whose two WebSocket routes feed hosts and viewers into the hub. Open must run
 * before Serve: it checks the options, opens the store, builds the hub, then the optional accounts
 * and certificate, and binds last. Each accepted socket becomes an EventLink kept in links_ under
 * mu_, so stopping can reach every live link. A link's first accepted text message registers a
 * host or joins a viewer and raises its read limit. From then on its messages go straight to the
 * hub. Server only forwards to Impl.
 */
#include "qvrelay/server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/address_limit.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "protocol/release_manifest.h"
#include "qvrelay/accounts/accounts.h"
#include "qvrelay/accounts/accounts_http.h"
#include "qvrelay/hub/hub.h"
#include "qvrelay/publish.h"
#include "qvrelay/store/store.h"
#include "webassets/webassets.h"

namespace qv::qvrelay {
namespace {

using namespace std::chrono_literals;

// Every socket starts with this limit; OnHostMessage and OnViewerMessage raise it only after the
// hub accepts the first message, so an unpaired socket cannot push large frames.
constexpr std::size_t kReadLimitBeforePairing = 16 * 1024;
// 131072 bytes (128 KiB), the limit for a viewer after it has joined.
constexpr std::size_t kViewerReadLimit = 131072;
// For a registered host: 4 MiB (4,194,304 bytes) plus protocol::kWrapperSize.
constexpr std::size_t kHostReadLimit = 4 * 1024 * 1024 + protocol::kWrapperSize;
// A viewer may fall a few large frames behind before it is dropped; a host
// only ever receives text.
constexpr std::size_t kViewerSendQueue = 16 * 1024 * 1024;
// 1 MiB of queued outgoing data for a host.
constexpr std::size_t kHostSendQueue = 1024 * 1024;
// Each viewer hears from the service at least this often: a ping, whose pong
// keeps the service's idle limit quiet, and a pong, which is what a viewer's
// own idle limit counts.
constexpr auto kViewerPingInterval = 20s;
// Certificate chains and keys are a few kilobytes; anything this large is
// not one.
constexpr std::size_t kPemFileLimit = 1 << 20;
// A description file above 1 MiB fails ReadFileLimited, and ServeDescription then answers 404.
constexpr std::size_t kDescriptionLimit = 1 << 20;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The hub's view of one event-driven WebSocket.
class EventLink : public hub::Link {
 public:
  // `address` is the client address worked out once at accept time, so the hub and every later log
  // line see the same value.
  EventLink(std::shared_ptr<net::EventConnection> conn, std::string address)
      : conn_(std::move(conn)), address_(std::move(address)) {}
  void SendText(std::string text) override { conn_->SendText(std::move(text)); }
  void SendBinary(std::shared_ptr<const std::string> data, std::size_t offset) override {
    conn_->SendBinary(std::move(data), offset);
  }
  void Close(uint16_t code, std::string_view reason) override { conn_->Close(code, reason); }
  const std::string& Address() const override { return address_; }
  // Gives Accept and the message handlers the underlying connection for Start and SetReadLimit,
  // which hub::Link does not expose.
  net::EventConnection& connection() { return *conn_; }

 private:
  std::shared_ptr<net::EventConnection> conn_;
  std::string address_;
};

// Chooses the send queue, the ping settings, the first-message handler and the hub calls made on
// close.
enum class Role { kHost, kViewer };

// A negative per-address limit is clamped to 0 before the cast, so it cannot wrap to a huge
// size_t.
net::HttpServer::Options HttpOptions(const Options& options) {
  net::HttpServer::Options http;
  http.max_connections_per_address = static_cast<std::size_t>(std::max(options.max_connections_per_address, 0));
  http.trusted_proxy = options.trusted_proxy;
  return http;
}

}  // namespace

// A set, non-empty XDG_DATA_HOME wins: XDG_DATA_HOME=/data gives /data/qvrelay/relay.db. Otherwise
// HOME=/home/u gives /home/u/.local/share/qvrelay/relay.db. Empty values count as unset.
Result<std::string> DefaultDatabasePath() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/qvrelay/relay.db";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("neither XDG_DATA_HOME nor HOME is set; give -db");
  return std::string(home) + "/.local/share/qvrelay/relay.db";
}

class Server::Impl {
 public:
  // opt_ is declared before http_, so it is already initialised when HttpOptions(opt_) reads it.
  // Routes are registered here, before Open, which is why the account handlers look up
  // account_routes_ on each request rather than capturing it.
  explicit Impl(Options options) : opt_(std::move(options)), http_(HttpOptions(opt_)) {
    // Every plain route first checks how the request reached the service.
    auto handle = [this](std::string path, net::HttpServer::Handler handler) {
      http_.Handle(std::move(path), [this, handler = std::move(handler)](const net::HttpRequest& request) {
        NoteProxy(request);
        return handler(request);
      });
    };
    handle("/healthz", [](const net::HttpRequest&) { return net::HttpResponse(200, kPlainText, "ok\n"); });
    handle("/", [](const net::HttpRequest&) {
      return net::HttpResponse(200, "text/html; charset=utf-8", std::string(web::RelayViewerPage()));
    });
    handle("/viewer.js", [](const net::HttpRequest&) {
      return net::HttpResponse(200, "text/javascript; charset=utf-8", std::string(web::ViewerScript()));
    });
    handle("/e2e.js", [](const net::HttpRequest&) {
      return net::HttpResponse(200, "text/javascript; charset=utf-8", std::string(web::E2eScript()));
    });
    // Release files: always 200 or 404, never a redirect, and only what the
    // current description names.
    handle(std::string(protocol::kReleasePath),
           [this](const net::HttpRequest&) { return ServeDescription(ReleaseDescriptionFile(opt_.release_dir)); });
    handle(std::string(protocol::kSignedReleasePath),
           [this](const net::HttpRequest&) { return ServeDescription(SignedReleaseFile(opt_.release_dir)); });
    // One fixed route per published platform. ReleaseAssetFile runs on each request, so a new
    // publish is served without a restart, and a platform the description lacks gets 404.
    for (const protocol::Platform& platform : protocol::Platform::Published()) {
      handle(platform.AssetPath(), [this, platform](const net::HttpRequest&) {
        auto file = ReleaseAssetFile(opt_.release_dir, platform);
        if (!file) return net::HttpResponse(404, kPlainText, "no release published for this platform\n");
        return net::HttpResponse::File(std::move(*file), "application/octet-stream");
      });
    }
    for (const std::string& path : accounts::AccountRoutes::Paths()) {
      handle(path, [this](const net::HttpRequest& request) {
        return account_routes_ ? account_routes_->Serve(request) : accounts::AccountsDisabled();
      });
    }
    // These handlers answer through `reply`, which ServeSignIn may call later. They bypass the
    // `handle` wrapper, so NoteProxy is called here directly.
    for (const std::string& path : accounts::AccountRoutes::SignInPaths()) {
      http_.HandleLater(path, [this](const net::HttpRequest& request, net::HttpServer::Reply reply) {
        NoteProxy(request);
        if (!account_routes_) return reply(accounts::AccountsDisabled());
        account_routes_->ServeSignIn(request, std::move(reply));
      });
    }
    http_.HandleWebSocketEvents(std::string(protocol::kAgentPath),
                                [this](net::WebSocketUpgrade& request) { Accept(request, Role::kHost); });
    http_.HandleWebSocketEvents(std::string(protocol::kViewerPath),
                                [this](net::WebSocketUpgrade& request) { Accept(request, Role::kViewer); });
  }

  // A failed path lookup and a failed or oversized read both become the same 404. The lookup error
  // is rewrapped only so that both branches share one Result type.
  static net::HttpResponse ServeDescription(const Result<std::string>& path) {
    auto text = path ? ReadFileLimited(*path, kDescriptionLimit) : Result<std::string>(Fail(path.error()));
    if (!text) return net::HttpResponse(404, kPlainText, "no release published\n");
    return net::HttpResponse(200, "application/json", std::move(*text));
  }

  // Order matters: the option checks, then the store, then the hub that borrows it, then the
  // accounts that need both, then the certificate. Listen comes only after every earlier step has
  // succeeded, so a failure returns before the address is bound.
  Result<void> Open() {
    std::string path = opt_.db_path;
    if (path.empty()) {
      auto def = DefaultDatabasePath();
      if (!def) return Fail(def.error());
      path = *def;
    }
    // Checked before the database is touched.
    if (opt_.device_retention_days < 1) return Fail("-device-retention-days must be at least 1");
    if (opt_.new_ids_per_hour < 1) return Fail("-new-ids-per-hour must be at least 1");
    auto store = store::OpenSqlite(path);
    if (!store) return Fail(store.error());
    store_ = std::move(*store);
    // hub_ holds a reference to *store_. store_ is declared first, so it is destroyed after hub_.
    hub_ =
        std::make_unique<hub::Hub>(*store_, Clock::Steady(),
                                   hub::Hub::Options{.device_retention = std::chrono::days(opt_.device_retention_days),
                                                     .new_ids_per_hour = opt_.new_ids_per_hour});
    if (opt_.tls_cert.empty() != opt_.tls_key.empty()) return Fail("give both -tls-cert and -tls-key, or neither");
    if (!opt_.accounts_config.empty()) {
      if (auto r = OpenAccounts(); !r) return r;
    }
    if (!opt_.tls_cert.empty()) {
      if (auto r = ReloadCertificate(); !r) return r;
    }
    return http_.Listen(opt_.addr);
  }

  std::string Address() const { return http_.Address(); }

  // The cancel callback closes every link in links_ with 1001 under mu_ while http_.Serve is still
  // running. going_away keeps the registration for the length of this call.
  Result<void> Serve(const Context& ctx) {
    // Going away: every client hears 1001 before the listener stops.
    CancelCallback going_away = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      for (const auto& link : links_) link->Close(1001, "service stopping");
    });
    return http_.Serve(ctx);
  }

  // Both files are read in full, each capped at 1 MiB, before http_ is handed anything. A failure
  // to read either one returns before UseCertificate is called.
  Result<void> ReloadCertificate() {
    if (opt_.tls_cert.empty()) return Fail("no TLS certificate configured");
    auto cert = ReadFileLimited(opt_.tls_cert, kPemFileLimit);
    if (!cert) return Fail(Error::Wrapf(cert.error(), "read -tls-cert {}", opt_.tls_cert));
    auto key = ReadFileLimited(opt_.tls_key, kPemFileLimit);
    if (!key) return Fail(Error::Wrapf(key.error(), "read -tls-key {}", opt_.tls_key));
    return http_.UseCertificate(*cert, *key);
  }

 private:
  // Runs after store_ and hub_ exist, since Accounts takes both. An empty webhook gives no SMS
  // sender and a missing oidc section gives no OIDC client. `tls` is also true when only
  // public_url is https, as behind a TLS-terminating proxy.
  Result<void> OpenAccounts() {
    auto config = accounts::LoadAccountsConfig(opt_.accounts_config);
    if (!config) return Fail(config.error());
    accounts_ = std::make_unique<accounts::Accounts>(
        *store_, *hub_, accounts::AccountOptions{.secret = config->secret, .dev_code = config->dev_code},
        config->sms_webhook.empty() ? nullptr : accounts::WebhookSender(config->sms_webhook));
    auto oidc = config->oidc ? std::make_unique<accounts::OidcClient>(*config->oidc) : nullptr;
    account_routes_ = std::make_unique<accounts::AccountRoutes>(
        *accounts_, std::move(oidc),
        accounts::AccountRoutes::Settings{
            .tls = !opt_.tls_cert.empty() || opt_.public_url.starts_with("https:"),
            .public_url = opt_.public_url,
            .client_address = [this](const net::HttpRequest& request) { return ClientAddress(request); }});
    // Only a non-empty dev_code logs the development-mode line.
    if (config->dev_code.empty()) return {};
    log::Line("qvrelay: accounts: development mode, every SMS code is the configured one");
    return {};
  }

  std::string ClientAddress(const net::HttpRequest& request) const {
    return net::ClientAddress(request, opt_.trusted_proxy);
  }

  // A reverse proxy on this computer without -trusted-proxy makes every
  // client 127.0.0.1, so one client could use up the per-address limits of
  // all; say so once.
  void NoteProxy(const net::HttpRequest& request) {
    // The check only goes ahead when no trusted proxy is set, the request carries X-Forwarded-For
    // and the peer is a loopback address. exchange(true) lets only the first such request, on any
    // thread, log the warning.
    if (!opt_.trusted_proxy.empty() || request.Header("X-Forwarded-For").empty()) return;
    auto peer = SplitHostPort(request.remote_address);
    if (!peer || !net::IsLoopback(peer->first) || proxy_warned_.exchange(true)) return;
    log::Printf(
        "qvrelay: warning: a request from {} carries X-Forwarded-For but -trusted-proxy is not set; every client "
        "behind that proxy shares one address's limits (set -trusted-proxy {})",
        peer->first, peer->first);
  }

  // Every socket starts with the small pre-pairing read limit. Viewers also get periodic pings and
  // unsolicited pongs; hosts get neither.
  void Accept(net::WebSocketUpgrade& request, Role role) {
    NoteProxy(request.request());
    const std::string address = ClientAddress(request.request());
    net::AcceptOptions accept;
    accept.connection.read_message_max = kReadLimitBeforePairing;
    accept.connection.idle_timeout = protocol::kIdleLimit;
    accept.connection.write_timeout = protocol::kWriteDeadline;
    accept.connection.send_queue_max = role == Role::kViewer ? kViewerSendQueue : kHostSendQueue;
    if (role == Role::kViewer) {
      accept.connection.ping_interval = kViewerPingInterval;
      accept.connection.unsolicited_pong = true;
    }
    // Hosts and viewers are programs and pages of any origin.
    accept.check_origin = [](const net::HttpRequest&) { return true; };
    auto conn = request.Accept(accept);
    // A failed upgrade leaves nothing registered and no timer set.
    if (!conn) return;
    auto link = std::make_shared<EventLink>(std::move(*conn), address);
    {
      // The link enters links_ before Start, so a stop that comes during startup still closes it.
      std::lock_guard lock(mu_);
      links_.insert(link);
    }
    const char* what = role == Role::kHost ? "host" : "viewer";
    log::Printf("qvrelay: {} connected from {}", what, address);
    // `paired` is shared between the deadline timer and the message handler. The timer holds only
    // a weak_ptr, so it neither keeps a closed link alive nor acts on one. With the default 10000
    // ms, a viewer whose join the hub has not accepted within 10 s is closed with 1008.
    auto paired = std::make_shared<std::atomic<bool>>(false);
    Clock::Steady().At(Clock::Steady().Now() + opt_.first_message_deadline,
                       [weak = std::weak_ptr<EventLink>(link), paired, what] {
                         auto link = weak.lock();
                         if (!link || *paired) return;
                         log::Printf("qvrelay: {} from {} sent no {} in time", what, link->Address(),
                                     std::string_view(what) == "host" ? "registration" : "join");
                         link->Close(1008, "too slow to sign in");
                       });
    link->connection().Start(net::EventConnection::Handlers{
        .on_message =
            [this, link, role, paired](net::Message message) {
              if (role == Role::kHost)
                OnHostMessage(link, std::move(message), *paired);
              else
                OnViewerMessage(link, std::move(message), *paired);
            },
        .on_close =
            [this, link, role, address, what](const Error& why) {
              // The hub is told first, then the link leaves links_, which drops the set's
              // reference to it.
              if (role == Role::kHost) {
                hub_->HostClosed(*link);
              } else {
                hub_->ViewerClosed(*link);
              }
              log::Printf("qvrelay: {} from {} disconnected: {}", what, address, why);
              {
                std::lock_guard lock(mu_);
                links_.erase(link);
              }
            },
    });
  }

  void OnHostMessage(const std::shared_ptr<EventLink>& link, net::Message message, std::atomic<bool>& registered) {
    // Before registration, binary frames are ignored. A rejected registration leaves `registered`
    // false, so the next text message tries again until the deadline closes the socket.
    if (!registered) {
      if (message.kind != net::MessageKind::kText) return;
      registered = hub_->RegisterHost(link, message.data);
      if (registered) link->connection().SetReadLimit(kHostReadLimit);
      return;
    }
    if (message.kind == net::MessageKind::kText) {
      hub_->HostText(*link, std::move(message.data));
    } else {
      // The payload is moved into an immutable shared buffer, not copied.
      hub_->HostBinary(*link, std::make_shared<const std::string>(std::move(message.data)));
    }
  }

  void OnViewerMessage(const std::shared_ptr<EventLink>& link, net::Message message, std::atomic<bool>& joined) {
    // Binary from a viewer that has not joined is dropped. The byte span points into `message`, so
    // it is valid only during the hub call.
    if (message.kind != net::MessageKind::kText) {
      // End-to-end records for the host; the hub drops them otherwise.
      if (joined) {
        hub_->ViewerBinary(*link,
                           std::span(reinterpret_cast<const uint8_t*>(message.data.data()), message.data.size()));
      }
      return;
    }
    if (!joined) {
      joined = hub_->JoinViewer(link, message.data);
      if (joined) link->connection().SetReadLimit(kViewerReadLimit);
      return;
    }
    hub_->ViewerText(*link, message.data);
  }

  Options opt_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<accounts::AccountRoutes> account_routes_;
  // Guards links_ only.
  std::mutex mu_;
  // Set by the first proxy warning so it is logged once per process.
  std::atomic<bool> proxy_warned_{false};
  // Every open link, kept so that Serve's cancel callback can close each one with 1001.
  std::set<std::shared_ptr<EventLink>> links_;
  // Last: stopping it waits for the handlers, which use everything above.
  net::HttpServer http_;
};

// Each public method forwards to Impl. The Impl is destroyed in ~Server, and http_ goes first
// because it is declared last.
Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Result<void> Server::Open() { return impl_->Open(); }
std::string Server::Address() const { return impl_->Address(); }
Result<void> Server::Serve(const Context& ctx) { return impl_->Serve(ctx); }
Result<void> Server::ReloadCertificate() { return impl_->ReloadCertificate(); }

}  // namespace qv::qvrelay
