/*
 * Turns a ws or wss URL into a dial target and opens its TCP connection, either directly or
 * through an HTTP proxy tunnel. DialImpl parses and checks the URL, picks a proxy from the
 * environment and passes the target to the plain or TLS dialer. ConnectTcp checks the port and the
 * source address, resolves names on a detached thread, connects (from a bound source if one is
 * given) and then runs the CONNECT exchange. Each asynchronous step checks `stopped` before going
 * on, and each failure ends the chain with a single call to `done`.
 */
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "base/url.h"
#include "net/beast_internal.h"

namespace qv::net {
namespace internal {
namespace {

// Every resolved endpoint becomes address text. An empty result list still counts as success here;
// the caller then fails it as "no addresses".
Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  // A blocking lookup on the caller's thread; the io_context is never run.
  asio::io_context io;
  tcp::resolver resolver(io);
  ErrorCode ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Fail(ec.message());
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

// Asks the proxy for a tunnel to the target; `stream` is connected to it.
void OpenTunnel(beast::tcp_stream& stream, const DialTarget& target, std::function<bool()> stopped, DialDone done) {
  // The request, buffer and parser are held in shared pointers captured by the handlers, because
  // this function returns before the write and read finish. `stream` is captured by reference, so
  // the caller must keep it alive until `done` runs.
  auto request = std::make_shared<http::request<http::empty_body>>(http::verb::connect, target.host_port, 11);
  request->set(http::field::host, target.host_port);
  // The header is sent only when the proxy has an authorization value.
  if (!target.proxy->authorization.empty()) request->set(http::field::proxy_authorization, target.proxy->authorization);
  const std::string proxy = "proxy " + target.proxy->Address();
  http::async_write(stream, *request, [&stream, request, proxy, stopped, done](ErrorCode ec, std::size_t) {
    if (stopped()) return;
    if (ec) return done(Error::Format("{}: {}", proxy, ec.message()));
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto parser = std::make_shared<http::response_parser<http::empty_body>>();
    // A successful answer to CONNECT has no body, whatever its headers say.
    parser->skip(true);
    http::async_read(stream, *buffer, *parser, [buffer, parser, proxy, stopped, done](ErrorCode e, std::size_t) {
      if (stopped()) return;
      if (e) return done(Error::Format("{}: {}", proxy, e.message()));
      const unsigned status = parser->get().result_int();
      // Any status outside 200 to 299 ends the dial, and the error carries the status number, e.g.
      // "proxy CONNECT refused: 407".
      if (status < 200 || status > 299) return done(Error::Format("proxy CONNECT refused: {}", status));
      // The server speaks only after us, so anything here is not its.
      if (buffer->size() != 0) return done(Error::Format("{}: unexpected data after CONNECT answer", proxy));
      done(std::nullopt);
    });
  });
}

}  // namespace

void ConnectTcp(beast::tcp_stream& stream, const DialTarget& target, const DialOptions& options,
                std::function<bool()> stopped, DialDone done) {
  const std::string host = target.proxy ? target.proxy->host : target.host;
  const std::string port_text = target.proxy ? target.proxy->port : target.port;
  const std::string what = target.proxy ? "proxy " + target.proxy->Address() : target.host_port;
  // The port is checked by hand before std::stoi. A limit of five digits keeps stoi from throwing,
  // and the range check rejects 70000 while 65535 passes.
  int port = 0;
  if (port_text.empty() || port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit) ||
      (port = std::stoi(port_text)) > 65535) {
    return done(Error::Format("{}: invalid port", what));
  }

  std::optional<asio::ip::address> source;
  // With no source address the socket is left unbound. A given source must be a literal IP, since
  // make_address does no name lookup.
  if (!options.source_address.empty()) {
    ErrorCode ec;
    source = asio::ip::make_address(options.source_address, ec);
    if (ec) return done(Error::Format("source address {}: {}", Quote(options.source_address), ec.message()));
  }

  // This lambda is copied into the lookup thread's callback, so it captures the target and the
  // callbacks by value; only the stream is captured by reference.
  auto connect = [&stream, target, port, what, source, stopped, done](std::vector<tcp::endpoint> endpoints) {
    auto connected = [&stream, target, what, stopped, done](ErrorCode ec) {
      if (stopped()) return;
      if (ec) return done(Error::Format("connect {}: {}", what, ec.message()));
      if (!target.proxy) return done(std::nullopt);
      OpenTunnel(stream, target, stopped, done);
    };
    // With no source, Beast's range connect tries each endpoint in order until one connects.
    if (!source) {
      return stream.async_connect(endpoints, [connected](ErrorCode ec, const tcp::endpoint&) { connected(ec); });
    }
    // A bound socket tries one endpoint of the source's family: trying a
    // list reopens the socket for each, which would drop the binding.
    std::erase_if(endpoints, [&](const tcp::endpoint& e) { return e.address().is_v4() != source->is_v4(); });
    // For example, an IPv4 source with a name that resolves only to IPv6 addresses fails here.
    if (endpoints.empty()) return done(Error::Format("connect {}: no address reachable from {}", what, source->to_string()));
    ErrorCode ec;
    // The socket is opened and bound before the connect, and only the first matching endpoint is
    // tried.
    stream.socket().open(endpoints.front().protocol(), ec);
    if (!ec) stream.socket().bind(tcp::endpoint(*source, 0), ec);
    if (ec) return done(Error::Format("bind {}: {}", source->to_string(), ec.message()));
    stream.async_connect(endpoints.front(), connected);
  };

  ErrorCode not_literal;
  // A literal host needs no lookup thread and connects at once on the calling strand.
  if (auto address = asio::ip::make_address(host, not_literal); !not_literal) {
    return connect({tcp::endpoint(address, static_cast<uint16_t>(port))});
  }
  // On a thread of its own: the system's lookup cannot be interrupted, and
  // an abandoned attempt must not wait for it.
  auto lookup = options.lookup ? options.lookup : SystemLookup;
  // The thread works on copies only and posts its result back to the stream's executor, so
  // `stopped`, `connect` and `done` run on the strand. The thread is detached and nothing waits
  // for it.
  std::thread([executor = stream.get_executor(), lookup, host, port, connect, stopped, done] {
    auto addresses = lookup(host);
    asio::post(executor, [addresses = std::move(addresses), host, port, connect, stopped, done] {
      if (stopped()) return;
      if (!addresses) return done(Error::Wrapf(addresses.error(), "lookup {}", host));
      std::vector<tcp::endpoint> endpoints;
      for (const auto& text : *addresses) {
        ErrorCode ec;
        auto address = asio::ip::make_address(text, ec);
        // Address text that does not parse, e.g. from a custom lookup, is skipped instead of
        // failing the dial.
        if (!ec) endpoints.emplace_back(address, static_cast<uint16_t>(port));
      }
      if (endpoints.empty()) return done(Error::Format("lookup {}: no addresses", host));
      connect(std::move(endpoints));
    });
  }).detach();
}

}  // namespace internal

namespace {

Result<std::shared_ptr<internal::ConnectionImpl>> DialImpl(const Context& ctx, std::string_view url,
                                                           const DialOptions& options) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(Error::Wrap("dial", parsed.error()));
  std::string scheme = parsed->scheme;
  // The scheme is lower-cased, so "WSS" picks TLS just as "wss" does; the unsupported-scheme error
  // quotes the original spelling.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  internal::DialTarget target;
  target.tls = scheme == "wss";
  target.host = parsed->host;
  // Default ports follow the scheme: 443 for wss, 80 otherwise. An explicit port stays text and is
  // checked later, in ConnectTcp.
  target.port = parsed->port.empty() ? (target.tls ? "443" : "80") : parsed->port;
  target.host_header = parsed->HostPort();
  // IPv6 hosts are bracketed here only; host ::1 with port 80 gives "[::1]:80", while `host` stays
  // bare for lookup and connect.
  target.host_port = (parsed->host_is_ipv6 ? "[" + parsed->host + "]" : parsed->host) + ":" + target.port;
  target.path = parsed->path.empty() ? "/" : parsed->path;
  if (!parsed->query.empty()) target.path += "?" + parsed->query;
  // Errors name the URL without its user information, which may hold a password.
  const std::string shown = scheme + "://" + target.host_header + target.path;
  auto fail = [&](const Error& e) { return Fail(Error::Wrapf(e, "dial {}", shown)); };

  // The target is built before these checks only so that every error can name the URL; nothing
  // connects until they pass.
  if (scheme != "ws" && scheme != "wss") return fail(Error::Format("unsupported scheme {}", Quote(parsed->scheme)));
  if (parsed->host.empty()) return fail(Error::New("missing host"));
  if (parsed->has_userinfo) return fail(Error::New("user information in the URL is not supported"));
  // The environment is read through std::getenv. A proxy error fails the dial; otherwise the
  // result goes into target.proxy, which ConnectTcp reads to choose between a direct connection
  // and a tunnel.
  auto proxy = ProxyFromEnvironment(target.tls, target.host, [](const char* name) { return std::getenv(name); });
  if (!proxy) return fail(proxy.error());
  target.proxy = std::move(*proxy);

  auto impl = target.tls ? internal::DialTls(ctx, target, options) : internal::DialPlain(ctx, target, options);
  if (!impl) return fail(impl.error());
  return impl;
}

}  // namespace

// Dial and DialEvents share DialImpl and differ only in the wrapper: a blocking Connection here,
// an EventConnection below.
Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view url, const DialOptions& options) {
  auto impl = DialImpl(ctx, url, options);
  if (!impl) return Fail(impl.error());
  return std::make_shared<Connection>(std::move(*impl));
}

Result<std::shared_ptr<EventConnection>> DialEvents(const Context& ctx, std::string_view url,
                                                    const DialOptions& options) {
  auto impl = DialImpl(ctx, url, options);
  if (!impl) return Fail(impl.error());
  return std::make_shared<EventConnection>(std::move(*impl));
}

}  // namespace qv::net
