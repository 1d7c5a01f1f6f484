#pragma once

#include <string>

#include "base/error.h"
#include "viewer/session.h"

namespace qv::desktop {

// The viewer window's status line: before the session starts, while it
// runs, and once it has ended with `result`.
inline constexpr const char* kStartingText = "正在连接";
// `end_to_end`: the session is sealed between the two ends, whatever the route.
std::string StatusText(viewer::SessionStatus status, bool end_to_end);
std::string EndedText(const Result<void>& result);

}  // namespace qv::desktop
