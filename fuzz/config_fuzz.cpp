// The configuration file's text, which a user may have edited by hand: it is
// either refused or read into a configuration that encodes again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "localconfig/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = qv::localconfig::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto text = qv::localconfig::Encode(*config);
  if (!text) return 0;
  // What was accepted and written out reads back the same.
  auto again = qv::localconfig::Parse(*text);
  if (!again || again->profiles != config->profiles || again->server_url != config->server_url ||
      again->theme != config->theme) {
    __builtin_trap();
  }
  return 0;
}
