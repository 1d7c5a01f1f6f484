#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "input/controller.h"
#include "input/injector.h"

namespace qv::session {

// The injector `open` makes, or when it fails one that answers every event
// with that failure, so the viewer learns why its input does nothing instead
// of having it dropped silently.
std::unique_ptr<input::Injector> OpenInjectorOrStandIn(
    const std::function<Result<std::unique_ptr<input::Injector>>()>& open);

// A viewer's input applied to this computer, and the failures worth telling
// it about: at most one report a second, so a burst of failing events does
// not flood the viewer. Belongs to the thread that reads the viewer's messages.
class RemoteInput {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` paces the reports (steady_clock by default).
  explicit RemoteInput(input::Injector& injector, Clock clock = {});

  // Applies an event (or the error that kept it from being decoded). Returns
  // the error to report to the viewer, when a report is due; it has been
  // logged as "input: ...".
  std::optional<Error> Apply(const Result<input::Event>& event);

  // Lets go of every key and button the viewer still holds; failures are
  // logged as "input release: ...".
  void Release();

 private:
  input::Controller controller_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace qv::session
