#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::relay {

// Where the service publishes the current release.
inline constexpr std::string_view kReleasePath = "/dl/release.json";

// Bounds of a release executable's announced size, both included.
inline constexpr int64_t kMinAssetSize = 1024;
inline constexpr int64_t kMaxAssetSize = 64 * 1024 * 1024;

// One downloadable executable of a release.
struct Asset {
  std::string path;  // on the service, such as "/dl/qvagent-linux-amd64"
  std::string sha256;
  int64_t size = 0;
};

// The release description, "release.json".
struct Release {
  std::string version;
  std::string published;
  std::vector<std::string> notes;
  std::map<std::string, Asset> assets;  // by platform key
};

// Decodes a release description; unknown keys are ignored. The error says
// which member has the wrong shape.
Result<Release> DecodeRelease(std::string_view json);
std::string EncodeRelease(const Release& release);

// "1.2.3" into its three numbers: exactly three parts, each 0..999999 in
// canonical decimal (no sign, no leading zero); otherwise "无效版本号".
Result<std::array<int, 3>> VersionParts(std::string_view version);

enum class Os { kLinux, kWindows };

// A platform the program is built for, which fixes the names of its release
// executable everywhere: in the description, on the service and on disk.
struct Platform {
  Os os = Os::kLinux;
  std::string arch;  // "amd64", "386"

  // This build's platform.
  static Platform Current();
  // The platforms whose executables the service publishes.
  static const std::vector<Platform>& Published();
  // The published platform with this key.
  static std::optional<Platform> FromKey(std::string_view key);

  // "linux-amd64", "windows-386".
  std::string Key() const;
  // The only path the executable may have on the service.
  std::string AssetPath() const;
  // The executable's file name in the service's release folder.
  std::string ServedName() const;
  // The downloaded file's name: "quvela-1.3.0-linux-amd64", "quvela-1.3.0-386.exe".
  std::string DownloadName(std::string_view version) const;
};

}  // namespace qv::relay
