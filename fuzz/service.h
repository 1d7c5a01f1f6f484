#pragma once

// The relay service's state, made afresh for each input so that a crash
// replays from its input alone: an empty database in memory and the hub on
// a clock that stands still. The service's log lines are dropped.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/log.h"
#include "qvrelay/hub/hub.h"
#include "qvrelay/store/store.h"
#include "support/manual_clock.h"

namespace qv::fuzz {

inline constexpr int64_t kNow = 1'700'000'000;

inline std::unique_ptr<store::Store> EmptyStore() {
  static const bool quiet = [] {
    log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  auto store = store::OpenSqlite(":memory:");
  if (!store) __builtin_trap();
  return std::move(*store);
}

// Time stands still, so every run of an input does the same.
inline test::ManualClock& StillClock() {
  static test::ManualClock clock;
  static const bool set = (clock.SetUnixSeconds(kNow), true);
  (void)set;
  return clock;
}

struct Service {
  std::unique_ptr<store::Store> store = EmptyStore();
  hub::Hub hub{*store, StillClock()};
};

}  // namespace qv::fuzz
