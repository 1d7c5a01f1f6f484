#pragma once

#include <string_view>

namespace qv::web {

// The browser viewer, as kept in the executable (UTF-8, served unchanged).
std::string_view ViewerPage();    // HTML, loads "/viewer.js"
std::string_view ViewerScript();  // JavaScript

}  // namespace qv::web
