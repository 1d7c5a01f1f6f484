/*
 * Handles the signed release feed: it decodes and encodes the release description and its signed
 * envelope as indented JSON, signs and checks the description with Ed25519, splits version strings
 * into numbers, and derives each platform's executable names. SignRelease and
 * CheckReleaseSignature both build the bytes to sign with SigningInput, so signing and checking
 * stay in step only while that input is unchanged. The description travels as exact text inside
 * the envelope, so the bytes checked are the bytes that were signed.
 */
#include "protocol/release_manifest.h"

#include "base/ed25519.h"
#include "base/json.h"

namespace qv::protocol {
namespace {

// An absent or null member leaves `out` untouched. Values that are not integers are rejected. So
// are unsigned values above INT64_MAX, which would not fit in int64_t. Negative integers pass, and
// the kMinAssetSize..kMaxAssetSize bounds are not checked here.
Result<void> ReadSize(const Json& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(fmt::format("{} is not an integer", key));
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Fail(fmt::format("{} is out of range", key));
  out = it->get<int64_t>();
  return {};
}

// Stops at the first member with the wrong shape and returns that member's error.
Result<Asset> DecodeAsset(const Json& obj) {
  if (!obj.is_object()) return Fail("asset is not an object");
  Asset asset;
  if (auto r = ReadField(obj, "path", asset.path); !r) return Fail(r.error());
  if (auto r = ReadField(obj, "sha256", asset.sha256); !r) return Fail(r.error());
  if (auto r = ReadSize(obj, "size", asset.size); !r) return Fail(r.error());
  return asset;
}

// What a release signature covers. The label keeps a signature made for
// anything else with the same key from passing as a release signature.
Bytes SigningInput(std::string_view key_id, std::string_view description) {
  // The label is followed by a NUL, the key ID and another NUL, then the description. The NULs
  // keep the parts apart, so key ID "ab" with description "c" signs different bytes from "a" with
  // "bc". The +2 in the reserve counts the two NULs.
  constexpr std::string_view kLabel = "quvela release description v1";
  Bytes input;
  input.reserve(kLabel.size() + key_id.size() + description.size() + 2);
  for (std::string_view part : {kLabel, std::string_view("\0", 1), key_id, std::string_view("\0", 1), description})
    input.insert(input.end(), part.begin(), part.end());
  return input;
}

}  // namespace

Result<SignedRelease> DecodeSignedRelease(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("signed release is not an object");
  SignedRelease out;
  std::string signature;
  if (auto r = ReadField(*doc, "description", out.description); !r) return Fail(r.error());
  if (auto r = ReadField(*doc, "keyId", out.key_id); !r) return Fail(r.error());
  if (auto r = ReadField(*doc, "signature", signature); !r) return Fail(r.error());
  // The signature is read as Base64, and a decoding error is reported under "signature".
  auto bytes = Base64Decode(signature);
  if (!bytes) return Fail(Error::Wrap("signature", bytes.error()));
  out.signature = std::move(*bytes);
  return out;
}

std::string EncodeSignedRelease(const SignedRelease& signed_release) {
  Json doc = {{"description", signed_release.description},
              {"keyId", signed_release.key_id},
              {"signature", Base64Encode(signed_release.signature)}};
  // Two-space indentation with a trailing newline.
  return doc.dump(2) + "\n";
}

std::string ReleaseKeyId(std::span<const uint8_t> public_key) {
  Bytes digest = Sha256(public_key);
  // Eight digest bytes give a 16-character hexadecimal ID.
  return HexEncode(std::span(digest).first(8));
}

Result<SignedRelease> SignRelease(std::string_view description, std::string_view private_pem) {
  auto public_key = ed25519::PublicKeyOf(private_pem);
  if (!public_key) return Fail(public_key.error());
  // The key ID comes from the public half of the same private key, so a checker can find the
  // matching trusted key by its ID.
  SignedRelease out{.description = std::string(description), .key_id = ReleaseKeyId(*public_key)};
  auto signature = ed25519::Sign(private_pem, SigningInput(out.key_id, description));
  if (!signature) return Fail(signature.error());
  out.signature = std::move(*signature);
  return out;
}

// The first trusted key whose ID matches decides the result, and no later key is tried. An empty
// list, or one with no matching ID, gives kUnknownKey.
SignatureCheck CheckReleaseSignature(const SignedRelease& signed_release, std::span<const Bytes> trusted_keys) {
  for (const Bytes& key : trusted_keys) {
    if (ReleaseKeyId(key) != signed_release.key_id) continue;
    return ed25519::Verify(key, SigningInput(signed_release.key_id, signed_release.description),
                           signed_release.signature)
               ? SignatureCheck::kValid
               : SignatureCheck::kBadSignature;
  }
  return SignatureCheck::kUnknownKey;
}

Result<Release> DecodeRelease(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("release is not an object");
  Release release;
  if (auto r = ReadField(*doc, "version", release.version); !r) return Fail(r.error());
  if (auto r = ReadField(*doc, "published", release.published); !r) return Fail(r.error());
  if (auto r = ReadField(*doc, "notes", release.notes); !r) return Fail(r.error());
  // A missing or null "assets" leaves the map empty. An asset error is reported under its path,
  // for example "assets.linux-amd64".
  if (auto it = doc->find("assets"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("assets is not an object");
    for (const auto& [key, value] : it->items()) {
      auto asset = DecodeAsset(value);
      if (!asset) return Fail(Error::Wrap("assets." + key, asset.error()));
      release.assets[key] = std::move(*asset);
    }
  }
  return release;
}

std::string EncodeRelease(const Release& release) {
  Json assets = Json::object();
  for (const auto& [key, asset] : release.assets)
    assets[key] = {{"path", asset.path}, {"sha256", asset.sha256}, {"size", asset.size}};
  Json doc = {
      {"version", release.version}, {"published", release.published}, {"notes", release.notes}, {"assets", assets}};
  return doc.dump(2) + "\n";
}

Result<std::array<int, 3>> VersionParts(std::string_view version) {
  const Error invalid = Error::New("无效版本号");
  std::array<int, 3> parts{};
  for (int i = 0; i < 3; ++i) {
    auto dot = version.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return Fail(invalid);
    std::string_view part = version.substr(0, dot);
    // Up to six digits is 0..999999; a leading zero is not canonical.
    if (part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0')) return Fail(invalid);
    parts[i] = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return Fail(invalid);
      parts[i] = parts[i] * 10 + (c - '0');
    }
    // Drops the part and its dot. For "1.2.3", "2.3" is left, then "3", then "".
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  }
  return parts;
}

// Chosen by build target: Windows builds are 386, and all others are Linux amd64.
Platform Platform::Current() {
#if defined(_WIN32)
  return {Os::kWindows, "386"};
#else
  return {Os::kLinux, "amd64"};
#endif
}

const std::vector<Platform>& Platform::Published() {
  // Built once on first use. FromKey only finds platforms listed here.
  static const std::vector<Platform> platforms = {{Os::kLinux, "amd64"}, {Os::kWindows, "386"}};
  return platforms;
}

std::optional<Platform> Platform::FromKey(std::string_view key) {
  for (const Platform& p : Published()) {
    // A key outside this list, such as "linux-arm64", gives nullopt.
    if (p.Key() == key) return p;
  }
  return std::nullopt;
}

std::string Platform::Key() const { return (os == Os::kWindows ? "windows-" : "linux-") + arch; }

std::string Platform::AssetPath() const {
  // On Windows, 386 maps to "/dl/qvagent-386.exe" and any other arch to "/dl/qvagent.exe". Linux
  // amd64 maps to "/dl/qvagent-linux-amd64".
  if (os == Os::kWindows) return arch == "386" ? "/dl/qvagent-386.exe" : "/dl/qvagent.exe";
  return "/dl/qvagent-" + Key();
}

// The text after the last slash, for example "qvagent-386.exe".
std::string Platform::ServedName() const { return AssetPath().substr(AssetPath().rfind('/') + 1); }

std::string Platform::DownloadName(std::string_view version) const {
  // Windows names carry only the arch, because the extension already marks the OS.
  if (os == Os::kWindows) return fmt::format("quvela-{}-{}.exe", version, arch);
  return fmt::format("quvela-{}-{}", version, Key());
}

}  // namespace qv::protocol
