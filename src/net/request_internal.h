#pragma once

// Shared by net/'s own sources only: how a request is read and handed on,
// the same for the server and for ParseRequest.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>

#include "net/http_server.h"

namespace qv::net::internal {

namespace http = boost::beast::http;

// Every request parser is set up here, so that all of them read alike.
void SetUpParser(http::request_parser<http::string_body>& parser, std::size_t body_limit);

HttpRequest ToPlain(const http::request<http::string_body>& req, const std::string& remote);

}  // namespace qv::net::internal
