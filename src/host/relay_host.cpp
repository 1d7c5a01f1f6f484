#include "host/relay_host.h"

#include <cstdlib>
#include <ctime>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "host/host_session.h"
#include "net/websocket.h"
#include "protocol/relay_messages.h"
#include "protocol/service_url.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstDelay = 1s;
constexpr auto kMaxDelay = 15s;
// A session that lasted this long was a working connection, not a failed attempt.
constexpr auto kStableSession = 60s;

// Runs one connection: dial, register, then the host session. Returns why it
// ended; `fatal` is set when the assigned device ID could not be saved.
Result<void> RunSession(RelayOptions& opt, const RelayEnvironment& env, AccessGuard& guard, bool& fatal) {
  auto url = protocol::WebSocketUrl(opt.server_url, protocol::kAgentPath);
  if (!url) return Fail(url.error());
  net::DialOptions dial;
  dial.connection.read_message_max = protocol::kAgentReadLimit;
  dial.connection.write_timeout = protocol::kWriteDeadline;
  // Nothing at all (no message, no pong) for this long ends the read.
  dial.connection.idle_timeout = protocol::kIdleLimit;
  dial.handshake_timeout = protocol::kHandshakeTimeout;
  auto conn = net::Dial(opt.context, *url, dial);
  if (!conn) return Fail(conn.error());

  auto [ctx, cancel] = Context::WithCancel(opt.context);
  CancelCallback watcher = ctx.OnCancel([c = *conn] { c->Close(); });
  struct Teardown {
    net::Connection& conn;
    Context::CancelFunc& cancel;
    ~Teardown() {
      conn.Close();
      cancel();
    }
  } teardown{**conn, cancel};

  protocol::Registration registration{
      .device_id = opt.device_id,
      // An end-to-end host checks the password itself.
      .password = opt.e2e ? "" : opt.password,
      .name = opt.name,
      .p2p = !opt.disable_p2p,
      .device_secret = opt.device_secret,
      .e2e = opt.e2e,
  };
  if (auto r = (*conn)->SendText(protocol::Encode(registration)); !r) return r;
  auto reply_text = (*conn)->Read();
  if (!reply_text) return Fail(reply_text.error());
  auto reply = protocol::DecodeRegistrationReply(reply_text->data);
  if (!reply) return Fail(reply.error());

  // A new ID comes with its own secret, or none; the old one belongs to the
  // old ID.
  const bool same_id = reply->device_id == opt.device_id;
  std::string secret = !reply->device_secret.empty() ? reply->device_secret : same_id ? opt.device_secret : "";
  if ((!same_id || secret != opt.device_secret) && opt.persist_id) {
    if (auto r = opt.persist_id(reply->device_id, secret); !r) {
      fatal = true;
      return Fail(Error::Wrap("persist assigned device ID", r.error()));
    }
  }
  opt.device_id = reply->device_id;
  opt.device_secret = std::move(secret);
  log::Printf("relay: 设备 ID = {}", opt.device_id);
  opt.Link(HostLink::kOnline);
  if (opt.on_registered) opt.on_registered(opt.device_id, opt.password);

  HostSession session(opt, env, guard, *conn, reply->session_frames, ctx, cancel);
  return session.Run();
}

}  // namespace

Result<void> RunRelayHost(RelayOptions opt, const RelayEnvironment& env) {
  Clock& clock = env.clock ? *env.clock : Clock::Steady();
  if (opt.ice_servers.empty()) opt.ice_servers = peertransport::DefaultIceServers();
  if (opt.password.empty()) {
    auto password = RandomDigits(8);
    if (!password) return Fail(Error::Wrap("make access password", password.error()));
    opt.password = std::move(*password);
  }
  if (!opt.on_registered && env.console != nullptr) {
    // Straight to the console, never through the logger, which may write to a file.
    std::string line = log::FormatLine(std::time(nullptr), "relay: 访问密码 = " + opt.password);
    std::fputs(line.c_str(), env.console);
    std::fflush(env.console);
  }

  // Outlives each connection, so reconnecting does not forgive guesses.
  AccessGuard guard(clock);
  std::chrono::steady_clock::duration delay = kFirstDelay;
  for (;;) {
    if (opt.context.Done()) return {};
    opt.Link(HostLink::kConnecting);
    const auto start = clock.Now();
    bool fatal = false;
    auto ended = RunSession(opt, env, guard, fatal);
    if (opt.context.Done()) return {};
    if (fatal) return ended;
    if (clock.Now() - start > kStableSession) delay = kFirstDelay;
    opt.Link(HostLink::kReconnecting);
    log::Printf("relay: 连接断开: {}，{} 后重连", ended ? Error::New("session ended") : ended.error(),
                FormatDuration(delay));
    if (opt.context.WaitFor(delay, clock)) return {};
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxDelay);
  }
}

}  // namespace qv::host
