#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/child_process.h"

namespace qv::test {

// xclip as another program on an X display's CLIPBOARD selection.

// What a paste on `display` gives now.
Result<std::string> XclipPaste(const std::string& display, std::chrono::milliseconds limit);

// A copy of the content of `file` on `display`, which xclip holds until
// another program takes the clipboard; then it exits.
Result<std::unique_ptr<ChildProcess>> XclipCopy(const std::string& display, const std::string& file);

}  // namespace qv::test
