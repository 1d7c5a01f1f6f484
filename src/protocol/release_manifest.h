#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace qv::protocol {

// Where the service publishes the current release.
inline constexpr std::string_view kReleasePath = "/dl/release.json";

// Where the service publishes the signed description: the exact text of the
// description with an Ed25519 signature over it, in one file, so that a
// reader never pairs one release's text with another's signature. Programs
// that predate signing read kReleasePath, which stays as it was.
inline constexpr std::string_view kSignedReleasePath = "/dl/release.signed.json";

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

// A release description as published, signed with an offline release key.
struct SignedRelease {
  std::string description;  // the exact text of "release.json"
  std::string key_id;       // ReleaseKeyId of the signing key
  Bytes signature;          // Ed25519 over the key ID and the description
};

Result<SignedRelease> DecodeSignedRelease(std::string_view json);
std::string EncodeSignedRelease(const SignedRelease& signed_release);

// Names a release public key: the first 8 bytes of its SHA-256, in hexadecimal.
std::string ReleaseKeyId(std::span<const uint8_t> public_key);

// Signs `description` with the PEM private key (Ed25519).
Result<SignedRelease> SignRelease(std::string_view description, std::string_view private_pem);

enum class SignatureCheck { kValid, kUnknownKey, kBadSignature };

// Whether one of `trusted_keys` (raw Ed25519 public keys) signed the
// description. The key ID only picks the key; the signature also covers it.
SignatureCheck CheckReleaseSignature(const SignedRelease& signed_release, std::span<const Bytes> trusted_keys);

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

}  // namespace qv::protocol
