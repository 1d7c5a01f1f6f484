#pragma once

#include <string>

#include "base/error.h"

namespace qv::account {

// Opens `address` in the user's default browser with xdg-open, started
// directly (no shell sees the address). The browser's own outcome is not
// awaited.
Result<void> OpenInBrowser(const std::string& address);

}  // namespace qv::account
