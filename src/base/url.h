#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv {

// A URL split by RFC 3986 (parsed with uriparser). Components are as they
// appear in the text, without their delimiters; `host` of an IPv6 literal is
// given without brackets.
struct Url {
  std::string scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;
  bool host_is_ipv6 = false;
  std::string port;  // digits only; empty when absent
  std::string path;  // including its leading "/" when absolute
  std::string query;
  std::string fragment;

  // "host" or "host:port", with brackets restored around an IPv6 host.
  std::string HostPort() const;
};

Result<Url> ParseUrl(std::string_view text);

// Splits "host:port" or "[v6 address]:port" into host (without brackets) and
// port. The host may be empty (":7900"); a missing port is an error.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Decodes %XX escapes (as in user information); other text is kept as it is.
std::string PercentDecode(std::string_view text);

}  // namespace qv
