#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/lan_channel.h"
#include "net/websocket.h"

namespace qv::test {

// A LAN page's end of the channel for tests and benchmarks, as the page's
// script does it: it proves the access key in the end-to-end handshake and
// then speaks records through the same LanChannel as the host, whose record
// layer serves either side.
//
// Runs the handshake on a connection already open. Fails with the host's
// refusal ("lan: refused: busy", "... wrong key", "... paused") or with what
// else went wrong.
Result<std::unique_ptr<host::LanChannel>> JoinLan(std::shared_ptr<net::Connection> conn, std::string_view key);
// Dials `url` ("ws://host:port/ws") with `options`, then joins.
Result<std::unique_ptr<host::LanChannel>> ConnectLan(const std::string& url, std::string_view key,
                                                     const net::DialOptions& options = {});

}  // namespace qv::test
