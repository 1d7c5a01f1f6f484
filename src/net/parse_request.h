#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "net/http_server.h"

namespace qv::net {

// Reads one request from `bytes` with the parser and limits the server reads
// one off a socket with, the bytes arriving at most `piece` at a time. What
// the server would answer with 400, or a request cut short, is an error.
// For reading what a client sent without a socket (tests, fuzzing).
Result<HttpRequest> ParseRequest(std::string_view bytes, std::size_t body_limit, std::size_t piece);

}  // namespace qv::net
