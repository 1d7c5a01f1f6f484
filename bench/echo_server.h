#pragma once

#include <memory>

#include "base/error.h"
#include "server_child.h"

namespace qv::bench {

// The reference server of the WebSocket benchmarks, in a child process: a
// bare echo that sends each message back, event-driven on "/events" and
// thread-per-connection (blocking) on "/blocking". Call it before this
// process starts any thread.
Result<std::unique_ptr<ServerChild>> StartEchoServer();

}  // namespace qv::bench
