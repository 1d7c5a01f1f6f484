#pragma once

#include <string>

#include "base/error.h"

namespace qv::localconfig {

// Whether the program starts at logon: the autostart entry exists and names
// a command.
bool Autostart();

// Creates (for the running executable, with no arguments) or removes the
// start-at-logon entry. Removing a missing entry succeeds.
Result<void> SetAutostart(bool on);

// `path` as one quoted argument of a desktop entry's Exec key, or
// "invalid executable path" when it cannot be carried safely.
Result<std::string> ExecArgument(const std::string& path);

}  // namespace qv::localconfig
