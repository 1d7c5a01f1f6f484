#include "session/remote_input.h"

#include "base/log.h"

namespace qv::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kReportInterval = 1s;

class UnavailableInjector : public input::Injector {
 public:
  // Each method returns this same error, so every event the viewer sends gets the reason the real
  // injector could not be opened.
  explicit UnavailableInjector(Error why) : why_(std::move(why)) {}
  Result<void> Move(int32_t, int32_t) override { return Fail(why_); }
  Result<void> MouseButton(input::Button, bool) override { return Fail(why_); }
  Result<int32_t> Wheel(int32_t, bool) override { return Fail(why_); }
  Result<uint32_t> KeyCode(uint16_t, bool) override { return Fail(why_); }
  Result<void> Key(uint16_t, uint32_t, bool, bool) override { return Fail(why_); }
  Result<void> Unicode(char16_t, bool) override { return Fail(why_); }

 private:
  Error why_;
};

}  // namespace

std::unique_ptr<input::Injector> OpenInjectorOrStandIn(
    const std::function<Result<std::unique_ptr<input::Injector>>()>& open) {
  // An empty `open` falls back to input::OpenInjector.
  auto opened = open ? open() : input::OpenInjector();
  if (!opened) return std::make_unique<UnavailableInjector>(opened.error());
  return std::move(*opened);
}

// An empty clock is replaced by steady_clock, so clock_ can always be called.
RemoteInput::RemoteInput(input::Injector& injector, Clock clock)
    : controller_(injector), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<Error> RemoteInput::Apply(const Result<input::Event>& event) {
  // A decode error is treated like a failed injection, so it is reported and rate-limited the same
  // way.
  Result<void> applied = event ? controller_.Apply(*event) : Result<void>(Fail(event.error()));
  if (applied) return std::nullopt;
  auto now = clock_();
  // The first failure is always reported; later ones are dropped, unlogged, until more than a
  // second has passed. Failures at 0 s, 1.0 s and 1.2 s report only at 0 s and 1.2 s, because 1.0
  // s minus 0 s is not over the interval. Successes leave last_report_ as it is.
  if (last_report_ && now - *last_report_ <= kReportInterval) return std::nullopt;
  last_report_ = now;
  log::Printf("input: {}", applied.error());
  return applied.error();
}

void RemoteInput::Release() {
  if (auto r = controller_.Release(); !r) log::Printf("input release: {}", r.error());
}

}  // namespace qv::session
