#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::httpclient {

// No final response head arrived: connection, TLS, time-out or cancellation.
// A cancelled request's error also Is() the context's error.
inline const Error kNoResponse = Error::Sentinel("no response");

struct Request {
  std::string url;
  // POST with `body` when set, else GET.
  bool post = false;
  std::string body;
  // Whole header lines ("Name: value").
  std::vector<std::string> headers;
};

struct Options {
  // The whole request, or less when the context ends sooner.
  std::chrono::milliseconds timeout{12000};
  // Bytes of body wanted; the transfer ends without error once they are in.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  bool follow_redirects = false;
  // Hosts reached without any environment proxy (libcurl's NOPROXY list).
  std::string no_proxy;
  // The largest piece handed to the body sink; 0 keeps libcurl's choice.
  long piece_size = 0;
};

struct Hooks {
  // Each header line without its line end, status lines and the empty line
  // ending each head included (interim and redirect heads too).
  std::function<void(std::string_view line)> header;
  // Takes the body piece by piece, with the final status. An error stops
  // the transfer and is returned unchanged. When absent the body is kept in
  // Response::body.
  std::function<Result<void>(long status, std::string_view piece)> body;
};

struct Response {
  long status = 0;
  std::string body;  // empty when a body hook took it
};

// One transfer on its own libcurl handle, bound to `ctx` (a cancelled
// context aborts it). Errors: Is(kNoResponse) when no response head came;
// a body hook's error unchanged; the context's error when it ended while
// the body was read; otherwise the body's read error.
Result<Response> Perform(const Context& ctx, const Request& request, const Options& options, const Hooks& hooks = {});

}  // namespace qv::httpclient
