// wss:// connections: Beast's WebSocket over its OpenSSL stream. Kept apart
// from websocket.cpp because this instantiation is the slowest to compile.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/ws_connection.h"

namespace qv::net::internal {
namespace {

namespace ssl = asio::ssl;
using TlsConnection = WsConnection<beast::ssl_stream<beast::tcp_stream>>;

// The client context trusts the system store plus any extra PEM roots and always verifies the
// peer. An unreadable store or bad extra certificates fail here, before any connection is made.
Result<std::shared_ptr<ssl::context>> NewClientContext(const DialOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErrorCode ec;
  if (context->set_default_verify_paths(ec); ec) return Fail(Error::Format("tls: trust store: {}", ec.message()));
  if (!options.extra_root_certificates.empty()) {
    context->add_certificate_authority(asio::buffer(options.extra_root_certificates), ec);
    if (ec) return Fail(Error::Format("tls: extra root certificates: {}", ec.message()));
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Names the server must prove (its DNS name or IP address) and, for a name,
// sends it as SNI.
Result<void> ExpectServer(SSL* ssl, const DialTarget& target) {
  // If make_address succeeds, the host is an IP literal. The certificate must then carry that
  // address, and no SNI is sent, because SNI only carries names.
  ErrorCode not_literal;
  asio::ip::make_address(target.host, not_literal);
  if (!not_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return Fail("tls: cannot check the server's address");
    }
    return {};
  }
  // For a name, SNI and the expected certificate host are set together; if either fails, the dial
  // is aborted.
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    return Fail("tls: cannot check the server's name");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ConnectionImpl>> DialTls(const Context& ctx, const DialTarget& target,
                                                const DialOptions& options) {
  auto context = NewClientContext(options);
  if (!context) return Fail(context.error());
  // The context is passed twice: as `keep`, so that it outlives the stream, and by reference to
  // build the SSL stream.
  auto impl = std::make_shared<TlsConnection>(options.connection, target.host_port, false, *context, nullptr,
                                              NewStrand(), **context);
  auto secure = [](TlsConnection::Stream& ws, const DialTarget& t, DialDone done) {
    auto& tls = ws.next_layer();
    SSL* ssl = tls.native_handle();
    if (auto r = ExpectServer(ssl, t); !r) return done(r.error());
    tls.async_handshake(ssl::stream_base::client, [ssl, done](ErrorCode ec) {
      if (!ec) return done(std::nullopt);
      // A failed handshake is reported as a certificate verification failure only when OpenSSL
      // recorded one; otherwise the transport or protocol error is reported.
      if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK) {
        return done(Error::Format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verdict)));
      }
      done(Error::Format("tls: {}", ec.message()));
    });
  };
  if (auto r = impl->Connect(ctx, target, options, secure); !r) {
    // As in the plain dial, a failed attempt is closed before its error is returned.
    impl->Close(1000, {});
    return Fail(r.error());
  }
  return impl;
}

}  // namespace qv::net::internal
