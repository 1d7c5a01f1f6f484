#pragma once

#include <string>

#include "base/error.h"

namespace qv::localconfig {

// The per-user configuration folder: LOCALAPPDATA when set (so one variable
// moves the whole configuration, as on Windows), else $XDG_CONFIG_HOME, else
// ~/.config.
Result<std::string> ConfigHome();

// The per-user data folder for quvela's private key material:
// $XDG_DATA_HOME/quvela, else ~/.local/share/quvela. Kept apart from the
// configuration folder so copying one does not carry the other.
Result<std::string> DataDir();

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
Result<std::string> AutostartDir();

}  // namespace qv::localconfig
