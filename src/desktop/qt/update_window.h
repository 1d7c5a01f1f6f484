#pragma once

#include <functional>

#include "base/error.h"

namespace qv::desktop {

// The installer's progress window: shows "quvela — 正在更新" while `apply`
// runs on a background thread, and returns its result. Closing the window
// early does not interrupt `apply`; the result is still waited for. Without
// a display to show the window on, `apply` runs all the same.
Result<void> RunUpdateWindow(const std::function<Result<void>()>& apply);

}  // namespace qv::desktop
