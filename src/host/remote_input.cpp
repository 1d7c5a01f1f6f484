/*
 * Applies a viewer's input events to an injector through a HeldInput controller, either at once on
 * the calling thread or, when they must wait behind a text, on the applier thread. The two threads
 * share `pending_` and `applying_` under `mu_` and signal each other through `wake_`. An event is
 * applied inline only when the queue is empty and nothing is being applied, which keeps the order.
 * Failures pass through Due, which paces reports under its own mutex. Release drains the queue
 * before the controller lets go of held keys.
 */
#include "host/remote_input.h"

#include <algorithm>
#include <variant>

#include "base/log.h"

namespace qv::host {

using namespace std::chrono_literals;

namespace {

// With `<=`, a failure exactly 1 s after the last report stays silent: report at t=0, silent at
// t=1.0 s, reported at t=1.001 s.
constexpr auto kReportInterval = 1s;

class UnavailableInjector : public input::Injector {
 public:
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

bool IsText(const protocol::Event& event) { return std::holds_alternative<protocol::TextEvent>(event); }

}  // namespace

std::unique_ptr<input::Injector> OpenInjectorOrStandIn(
    const std::function<Result<std::unique_ptr<input::Injector>>()>& open) {
  auto opened = open ? open() : input::OpenInjector();
  if (!opened) return std::make_unique<UnavailableInjector>(opened.error());
  return std::move(*opened);
}

RemoteInput::RemoteInput(input::Injector& injector, Clock& clock, Report report)
    : controller_(injector),
      clock_(clock),
      report_(std::move(report)),
      applier_([this](std::stop_token stop) { ApplyLoop(stop); }) {}

// Stopping the text first, under the lock, ends a long typing run promptly; the stop request then
// wakes the wait in ApplyLoop, and join returns once it has left.
RemoteInput::~RemoteInput() {
  {
    std::lock_guard lock(mu_);
    typing_stop_.request_stop();
  }
  applier_.request_stop();
  applier_.join();
}

std::optional<Error> RemoteInput::Apply(const Result<protocol::Event>& event) {
  if (!event) return Due(event.error());
  const bool text = IsText(*event);
  std::unique_lock lock(mu_);
  if (!text && pending_.empty() && !applying_) {
    // Nothing to wait behind: applied here and now, which holds off the
    // input thread, since only this thread adds events.
    if (auto applied = ApplyUnlocked(lock, *event, {}); !applied) return Due(applied.error());
    return std::nullopt;
  }
  // Only a move directly behind another queued move is merged: [text, move(10,10)] plus
  // move(20,20) gives [text, move(20,20)], and the queue does not grow.
  if (std::holds_alternative<protocol::MoveEvent>(*event) && !pending_.empty() &&
      std::holds_alternative<protocol::MoveEvent>(pending_.back())) {
    pending_.back() = *event;
    return std::nullopt;
  }
  // A dropped event goes through Due, so it is reported only when a report is due.
  if (pending_.size() >= kMaxPendingEvents ||
      (text && static_cast<std::size_t>(std::ranges::count_if(pending_, IsText)) >= kMaxPendingTexts))
    return Due(Error::New("input queue is full: input dropped"));
  pending_.push_back(*event);
  lock.unlock();
  wake_.notify_all();
  return std::nullopt;
}

Result<void> RemoteInput::ApplyUnlocked(std::unique_lock<std::mutex>& lock, const protocol::Event& event,
                                        std::stop_token typing_stop) {
  // Set before the lock is let go, so Apply on the other thread queues instead of overtaking, and
  // Release waits for this event.
  applying_ = true;
  lock.unlock();
  auto applied = controller_.Apply(event, typing_stop);
  lock.lock();
  applying_ = false;
  lock.unlock();
  wake_.notify_all();
  return applied;
}

void RemoteInput::ApplyLoop(std::stop_token stop) {
  for (;;) {
    std::unique_lock lock(mu_);
    // The wait returns false only once stop is requested and nothing is queued.
    if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
    protocol::Event event = std::move(pending_.front());
    pending_.pop_front();
    auto applied = ApplyUnlocked(lock, event, typing_stop_.get_token());
    // A text cut short by Release is expected and is not reported.
    if (!applied && !applied.error().Is(input::kTypingStopped)) {
      if (auto due = Due(applied.error()); due && report_) report_(*due);
    }
  }
}

std::optional<Error> RemoteInput::Due(const Error& error) {
  std::lock_guard lock(report_mu_);
  auto now = clock_.Now();
  // The first failure is always reported, since no earlier report time is set.
  if (last_report_ && now - *last_report_ <= kReportInterval) return std::nullopt;
  last_report_ = now;
  log::Printf("input: {}", error);
  return error;
}

void RemoteInput::Release() {
  {
    std::unique_lock lock(mu_);
    // Only texts are dropped; other queued events are still applied before Release goes on.
    std::erase_if(pending_, IsText);
    typing_stop_.request_stop();
    wake_.wait(lock, [this] { return pending_.empty() && !applying_; });
    // A fresh source, so texts queued after this Release are not stopped at once.
    typing_stop_ = std::stop_source();
  }
  if (auto r = controller_.Release(); !r) log::Printf("input release: {}", r.error());
}

}  // namespace qv::host
