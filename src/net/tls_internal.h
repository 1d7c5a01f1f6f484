#pragma once

// TLS types for the net/ sources that serve over TLS; apart from
// beast_internal.h because OpenSSL's headers are costly to compile.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string_view>

#include "net/beast_internal.h"

namespace qv::net::internal {

namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A server context for this PEM certificate chain (leaf first) and private
// key, refusing protocol versions before TLS 1.2.
Result<std::shared_ptr<ssl::context>> NewServerContext(std::string_view cert_chain_pem, std::string_view key_pem);

// As the plain versions in beast_internal.h; `keep` holds the TLS context.
Result<std::shared_ptr<ConnectionImpl>> AcceptWebSocket(TlsStream stream, std::shared_ptr<void> keep,
                                                        const http::request<http::string_body>& request,
                                                        const ConnectionOptions& options, std::string remote,
                                                        std::shared_ptr<void> hold);
std::shared_ptr<ConnectionImpl> AcceptWebSocketEvents(TlsStream stream, std::shared_ptr<void> keep,
                                                      std::shared_ptr<const http::request<http::string_body>> request,
                                                      const ConnectionOptions& options, std::string remote,
                                                      std::shared_ptr<void> hold);

}  // namespace qv::net::internal
