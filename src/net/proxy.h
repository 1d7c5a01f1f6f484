#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::net {

// An HTTP proxy reached with CONNECT.
struct Proxy {
  std::string host;  // an IPv6 literal without brackets
  std::string port;
  // "Basic ..." from the proxy URL's user information; empty without it.
  std::string authorization;

  // "host:port", for messages; never the credentials.
  std::string Address() const;
};

// Reads one environment variable; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The proxy for a ws:// (tls false) or wss:// connection to `host`, from the
// variables curl reads: https_proxy or HTTPS_PROXY for wss, http_proxy or
// HTTP_PROXY for ws (lower case first; empty counts as unset), unless
// no_proxy/NO_PROXY names the host. A proxy URL without scheme is http://;
// its port defaults to 1080. Proxies other than http:// are an error.
Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host, const EnvLookup& getenv);

// curl's NO_PROXY rules: a comma-separated list; "*" alone matches every
// host; a name matches itself and its subdomains, with or without a leading
// dot; IP addresses match exactly or by CIDR prefix ("10.0.0.0/8"). Case
// and a trailing dot on the host do not matter.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace qv::net
