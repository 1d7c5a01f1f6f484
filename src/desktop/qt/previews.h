#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/model/shell.h"

namespace qv::desktop {

// The sample rows of the trusted-devices page.
std::vector<TrustedDevice> PreviewTrustedDevices();

// Renders the eight page images (1040 × 690 RGBA PNG) of the shell with
// fixed sample data into `dir`, made with mode 0700 when missing. Opens no
// window and no connection, reads no configuration, and needs no display.
// Returns the first error; images written before it stay.
Result<void> RenderPreviews(const std::string& dir, const ShellInfo& info);

}  // namespace qv::desktop
