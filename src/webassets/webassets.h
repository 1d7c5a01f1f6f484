#pragma once

#include <string_view>

namespace qv::web {

// The browser viewer, as kept in the executable (UTF-8, served unchanged).
std::string_view ViewerPage();    // HTML, loads "/viewer.js"
std::string_view ViewerScript();  // JavaScript
// The end-to-end handshake and records with their libraries, as one script
// that defines the global QvE2e; loaded by the page as "/e2e.js".
std::string_view E2eScript();
// The page as the relay service serves it: it asks for a device ID and access
// password, then joins that device through the service.
std::string_view RelayViewerPage();

}  // namespace qv::web
