#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "host/held_input.h"
#include "input/injector.h"

namespace qv::host {

// The injector `open` makes, or when it fails one that answers every event
// with that failure, so the viewer learns why its input does nothing instead
// of having it dropped silently.
std::unique_ptr<input::Injector> OpenInjectorOrStandIn(
    const std::function<Result<std::unique_ptr<input::Injector>>()>& open);

// Events waiting to be applied at most, and texts among them; a viewer that
// sends more while a long text is typed is told its input was dropped.
inline constexpr std::size_t kMaxPendingEvents = 256;
inline constexpr std::size_t kMaxPendingTexts = 4;

// A viewer's input applied to this computer, and the failures worth telling
// it about: at most one report a second, so a burst of failing events does
// not flood the viewer.
//
// Typing a long text can take seconds, so texts are typed on an input
// thread of their own, and the thread that reads the viewer's messages goes
// on answering pings and acknowledging frames meanwhile. Events are applied
// in the order they came, pointer events too: a click after a key (Shift
// and click) or after a text must not overtake it. So an event that comes
// while a text is typed waits behind it on the input thread; otherwise it
// is applied at once on the calling thread. Pointer motion waiting behind a
// text is merged into its latest position. Apply and Release belong to the
// thread that reads the viewer's messages.
class RemoteInput {
 public:
  // Receives a failure of an event that is due to be reported (and has
  // been logged), on the input thread.
  using Report = std::function<void(const Error&)>;

  // `clock` paces the reports.
  explicit RemoteInput(input::Injector& injector, Clock& clock = Clock::Steady(), Report report = {});
  ~RemoteInput();
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // Applies an event, or queues it behind a text (or takes the error that
  // kept it from being decoded). Returns the error to report to the viewer
  // now, when a report is due; it has been logged as "input: ...". Failures
  // of queued events go to Report.
  std::optional<Error> Apply(const Result<protocol::Event>& event);

  // Stops the text being typed and drops the texts not typed yet, applies
  // the other events still queued, then lets go of every key and button the
  // viewer holds; failures are logged as "input release: ...".
  void Release();

 private:
  void ApplyLoop(std::stop_token stop);
  // Applies `event` with the lock let go meanwhile, marked as applying so
  // that the other thread holds off; notifies waiters after.
  Result<void> ApplyUnlocked(std::unique_lock<std::mutex>& lock, const protocol::Event& event,
                             std::stop_token typing_stop);
  // The report due for `error`, if any; logs it.
  std::optional<Error> Due(const Error& error);

  host::HeldInput controller_;
  Clock& clock_;
  Report report_;
  std::mutex report_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<protocol::Event> pending_;
  bool applying_ = false;         // an event is being applied, on either thread
  std::stop_source typing_stop_;  // ends the text being typed, for Release
  // Last, so it stops before the members it uses go.
  std::jthread applier_;
};

}  // namespace qv::host
