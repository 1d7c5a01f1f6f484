#include "session/remote_input.h"

#include "base/log.h"

namespace qv::session {

using namespace std::chrono_literals;

namespace {
constexpr auto kReportInterval = 1s;
}

RemoteInput::RemoteInput(input::Injector& injector, Clock clock)
    : controller_(injector), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<Error> RemoteInput::Apply(const Result<input::Event>& event) {
  Result<void> applied = event ? controller_.Apply(*event) : Result<void>(Fail(event.error()));
  if (applied) return std::nullopt;
  auto now = clock_();
  if (last_report_ && now - *last_report_ <= kReportInterval) return std::nullopt;
  last_report_ = now;
  log::Printf("input: {}", applied.error());
  return applied.error();
}

void RemoteInput::Release() {
  if (auto r = controller_.Release(); !r) log::Printf("input release: {}", r.error());
}

}  // namespace qv::session
