#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::protocol {

// The WebSocket address of a service endpoint under a server key: "http"
// becomes "ws" and "https" "wss" (other schemes stay as they are), the path
// is replaced by `path`, query and fragment are dropped, and user
// information and port are kept. A key without scheme or host is an error.
Result<std::string> WebSocketUrl(std::string_view server_key, std::string_view path);

}  // namespace qv::protocol
