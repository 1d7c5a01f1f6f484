#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::localconfig {

// Seals a secret (1 byte to 1 MiB) so that only this user on this machine can
// open it again; the result is standard Base64 text for the configuration
// file. Errors: "invalid credential length", "credential protection failed: …".
Result<std::string> Protect(std::string_view plain);

// Opens text made by Protect. The empty text stands for nothing stored and
// gives the empty string. Errors: "invalid DPAPI credential" (not Base64),
// "invalid credential length", "credential protection failed: …" (wrong key,
// tampered or foreign blob, unreadable key file).
Result<std::string> Unprotect(std::string_view text);

}  // namespace qv::localconfig
