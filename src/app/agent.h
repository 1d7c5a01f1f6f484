#pragma once

#include <set>
#include <string>

#include "app/launch.h"
#include "base/flags.h"

namespace qv::app {

// The resolved command line.
struct Flags {
  std::string server, id, password, name, addr, config, lan_host;
  int fps = 0, quality = 0, max_width = 0, max_kbps = 0;
  bool view_only = false, lan = false, headless = false, relay_only = false, e2e = false, clipboard = true;
  bool check_update = false, version = false;
  std::string apply_update, update_sha256, preview_dir;
  int wait_pid = 0;
  // Names of the flags given on the command line, even with default values.
  std::set<std::string> explicit_set;
};

// The service used when neither -server nor a saved profile names one.
const char* DefaultServerURL();

// Declares every flag of qvagent on `fs`, bound to `flags`.
void DefineFlags(FlagSet& fs, Flags& flags);

// The program: parses argv (exiting 2 on a malformed command line), picks
// one mode and returns the exit status.
int Main(int argc, char** argv, Launcher& launcher);

// Opens the configuration, resolves the profile of the current server and
// runs the chosen mode; returns its result.
Result<void> Run(const Flags& flags, Launcher& launcher);

}  // namespace qv::app
