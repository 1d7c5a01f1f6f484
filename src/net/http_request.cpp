/*
 * Converts Beast requests into the plain HttpRequest form and answers questions about them:
 * case-insensitive header lookup, the client address behind a trusted proxy, and whether Origin
 * matches Host. ParseRequest runs the same parser setup used on live sockets over a byte string.
 * It feeds the bytes through a stream that returns at most `piece` bytes per read, so a request
 * split across reads is parsed the same way.
 */
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.h"
#include "base/url.h"
#include "net/address_limit.h"
#include "net/parse_request.h"
#include "net/request_internal.h"

namespace qv::net {

namespace internal {

void SetUpParser(http::request_parser<http::string_body>& parser, std::size_t body_limit) {
  parser.body_limit(body_limit);
}

HttpRequest ToPlain(const http::request<http::string_body>& req, const std::string& remote) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  // The query is everything after the first '?', without the '?'. A target with no '?' leaves the
  // query empty and the path equal to the target.
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  // Headers keep the order and repeats in which they arrived.
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = req.body();
  out.remote_address = remote;
  return out;
}

}  // namespace internal

namespace {

using ErrorCode = boost::system::error_code;

// Bytes already received, handed to a reader at most `piece` at a time and
// then ending like a socket the client closed.
class PieceStream {
 public:
  // A piece size of zero is raised to one, so each read makes progress.
  PieceStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    ec = {};
    if (rest_.empty()) {
      // Once the bytes run out, every read reports eof. The parser treats this like a closed
      // socket, so a request that is still incomplete fails.
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }

  // The throwing overload is part of what Beast's synchronous read needs from a stream; it reports
  // the same errors as exceptions.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace

// Returns the value of the first header whose name matches without regard to case, or an empty
// string if none matches.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpRequest::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) values.push_back(v);
  }
  return values;
}

std::string ClientAddress(const HttpRequest& request, std::string_view trusted_proxy) {
  auto split = SplitHostPort(request.remote_address);
  std::string peer = split ? split->first : request.remote_address;
  // X-Forwarded-For is read only when the peer is the configured trusted proxy; any other peer is
  // taken as the client.
  if (!SameAddress(peer, trusted_proxy)) return peer;
  std::string forwarded;
  for (const std::string& line : request.Headers("X-Forwarded-For")) {
    if (!forwarded.empty()) forwarded += ',';
    forwarded += line;
  }
  // All X-Forwarded-For lines are joined and the last entry is used, the hop nearest the proxy.
  // For the lines "a, b" and "c" the client is c.
  const auto comma = forwarded.rfind(',');
  const std::string_view last =
      TrimSpace(comma == std::string::npos ? std::string_view(forwarded) : std::string_view(forwarded).substr(comma + 1));
  ErrorCode ec;
  const auto client = boost::asio::ip::make_address(std::string(last), ec);
  // If the last entry is not an IP address, the proxy's own address is returned.
  return ec ? peer : client.to_string();
}

bool SameOrigin(const HttpRequest& request) {
  const std::string origin = request.Header("Origin");
  // A request with no Origin header passes. An Origin that cannot be parsed fails.
  if (origin.empty()) return true;
  auto url = ParseUrl(origin);
  if (!url) return false;
  return EqualFold(url->HostPort(), request.Header("Host"));
}

Result<HttpRequest> ParseRequest(std::string_view bytes, std::size_t body_limit, std::size_t piece) {
  PieceStream stream(bytes, piece);
  boost::beast::flat_buffer buffer;
  internal::http::request_parser<internal::http::string_body> parser;
  internal::SetUpParser(parser, body_limit);
  ErrorCode ec;
  internal::http::read(stream, buffer, parser, ec);
  if (ec) return Fail(Error::Format("http request: {}", ec.message()));
  // A request parsed from bytes has no remote address.
  return internal::ToPlain(parser.release(), "");
}

}  // namespace qv::net
