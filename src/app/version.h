#pragma once

#include <string_view>

namespace qv::app {

// This program's version, three numbers such as "1.2.1". Each executable
// links its own definition (version.cpp), so the version is a build setting.
std::string_view Version();

}  // namespace qv::app
