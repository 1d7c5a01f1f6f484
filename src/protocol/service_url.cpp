/*
 * Converts a server URL into a WebSocket URL for an endpoint path, mapping http and https to ws
 * and wss.
 */
#include "protocol/service_url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/url.h"

namespace qv::protocol {

Result<std::string> WebSocketUrl(std::string_view server_key, std::string_view path) {
  auto url = ParseUrl(server_key);
  if (!url) return Fail(url.error());
  if (url->scheme.empty() || url->host.empty()) {
    return Fail(Error::Format("server URL {} has no scheme or host", Quote(server_key)));
  }
  // Schemes are case-insensitive.
  std::string scheme = url->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else {
    // Schemes that are not mapped keep their original case.
    scheme = url->scheme;
  }
  std::string out = scheme + "://";
  // The "@" is added only when the URL had user information.
  if (url->has_userinfo) out += url->userinfo + "@";
  out += url->HostPort();
  // Only the host, port and user information of the key survive; its own path, query and fragment
  // are not copied.
  out += path;
  return out;
}

}  // namespace qv::protocol
