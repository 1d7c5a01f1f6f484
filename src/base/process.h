#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

// Starts `path` with `args` in the folder `dir` (empty: this one), with no
// shell in between, and does not wait for it; returns its process ID. A
// `path` without "/" is looked up in PATH. A program that cannot be started
// is an error here, not a failed child.
Result<int> StartProcess(const std::string& path, const std::vector<std::string>& args, const std::string& dir);

}  // namespace qv
