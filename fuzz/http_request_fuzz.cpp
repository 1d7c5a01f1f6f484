// Bytes a client sends the HTTP server, read with the server's own parser
// and limits: request line, headers and a body plain or chunked. The first
// byte says how many bytes (1 to 256) arrive at a time, since a request comes
// off the socket in pieces; how it was cut must not change what is read.
// What is read then goes through what every route does with it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/parse_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t limit = qv::net::HttpServer::Options{}.body_limit;
  auto request = qv::net::ParseRequest(bytes, limit, piece);
  auto whole = qv::net::ParseRequest(bytes, limit, bytes.size());
  if (request.has_value() != whole.has_value()) __builtin_trap();
  if (!request) return 0;
  if (request->method != whole->method || request->target != whole->target || request->headers != whole->headers ||
      request->body != whole->body) {
    __builtin_trap();
  }
  if (request->body.size() > limit) __builtin_trap();
  (void)qv::net::SameOrigin(*request);
  (void)request->Header("Cookie");
  return 0;
}
