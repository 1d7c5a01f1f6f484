#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peertransport/peer.h"
#include "host/relay_host.h"
#include "support/fake_peer.h"

namespace qv::host::test {

using qv::test::FakePeer;
using qv::test::Journal;

}  // namespace qv::host::test
