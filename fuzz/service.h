#pragma once

// The relay service's state, made afresh for each input so that a crash
// replays from its input alone: an empty database in memory and the hub on
// fixed clocks. The service's log lines are dropped.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/log.h"
#include "qvrelay/hub/hub.h"
#include "qvrelay/store/store.h"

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

struct Service {
  std::unique_ptr<store::Store> store = EmptyStore();
  hub::Hub hub{*store, [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(10); },
               [] { return kNow; }};
};

}  // namespace qv::fuzz
