/*
 * Runs the xclip program on a given X display's CLIPBOARD: XclipPaste reads its output within a
 * time limit, and XclipCopy hands back the running process that holds the copied file.
 */
#include "support/xclip.h"

namespace qv::test {

namespace {
constexpr const char* kXclip = "/usr/bin/xclip";
}  // namespace

Result<std::string> XclipPaste(const std::string& display, std::chrono::milliseconds limit) {
  auto xclip = ChildProcess::Start(kXclip, {"-display", display, "-selection", "clipboard", "-o"});
  if (!xclip) return Fail(xclip.error());
  return (*xclip)->ReadToEnd(limit);
}

Result<std::unique_ptr<ChildProcess>> XclipCopy(const std::string& display, const std::string& file) {
  return ChildProcess::Start(kXclip, {"-display", display, "-quiet", "-selection", "clipboard", "-i", file});
}

}  // namespace qv::test
