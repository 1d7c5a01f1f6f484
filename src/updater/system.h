#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

// The operating-system calls the updater needs, one implementation per
// platform beside this header.
namespace qv::updater::sys {

// The path of the running executable.
Result<std::string> ExecutablePath();

// Waits up to `timeout` for process `pid` to end: true when it has ended (or
// cannot be found), false when it still runs at the time-out. An error means
// the wait itself failed.
Result<bool> WaitForExit(int pid, std::chrono::milliseconds timeout);

// True when the user may not replace files in the folder of `executable`,
// which is how a program installed by the package manager looks.
bool PackageManaged(const std::string& executable);

}  // namespace qv::updater::sys
