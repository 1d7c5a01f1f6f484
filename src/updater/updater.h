#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/release_manifest.h"

namespace qv::updater {

using protocol::Asset;
using protocol::Platform;
using protocol::Release;

// The texts the user sees; callers may test for them with Is().
inline const Error kErrInvalidAddress = Error::Sentinel("更新服务地址无效");
inline const Error kErrNeedHttps = Error::Sentinel("更新服务必须使用 HTTPS");
inline const Error kErrRedirect = Error::Sentinel("更新地址不允许重定向");
inline const Error kErrUnreachable = Error::Sentinel("无法连接更新服务");
inline const Error kErrUnavailable = Error::Sentinel("更新服务暂不可用");
inline const Error kErrBadDescription = Error::Sentinel("更新信息格式无效");
inline const Error kErrBadAsset = Error::Sentinel("更新包信息无效");
inline const Error kErrDownloadFailed = Error::Sentinel("更新下载失败");
inline const Error kErrSizeMismatch = Error::Sentinel("更新文件大小异常");
inline const Error kErrVerifyFailed = Error::Sentinel("更新文件校验失败");
inline const Error kErrUnsigned = Error::Sentinel("更新信息没有签名，已拒绝");
inline const Error kErrBadSignature = Error::Sentinel("更新信息签名无效，已拒绝");
inline const Error kErrUnknownKey = Error::Sentinel("更新信息的签名密钥不受信任，已拒绝");
inline const Error kErrNotNewer = Error::Sentinel("更新版本不高于当前版本，已拒绝");
inline const Error kErrPackageManaged = Error::Sentinel("此版本由系统软件包管理，请通过软件包管理器更新");

// The release description is read from at most this many bytes, and the
// download is copied through pieces of this size.
inline constexpr std::size_t kPieceSize = 65536;

// The base URL of the update service: the server URL without user
// information, query, fragment or a path other than "/", over https (http
// only to 127.0.0.1), with one trailing "/" dropped.
Result<std::string> Origin(std::string_view server_url);

// True only when both versions are valid and the candidate is greater.
bool Newer(std::string_view candidate, std::string_view current);

// The release's executable for `platform`, if the release and that entry
// are valid: a valid version, the platform's fixed path, a 32-byte digest and
// a size within the bounds.
Result<Asset> SelectAsset(const Release& release, const Platform& platform);

// The release public keys this build trusts (raw Ed25519 keys), set when it
// is built; a release signed by any other key is refused.
std::span<const Bytes> TrustedReleaseKeys();

// Fetches the signed release description from the service, checks its
// signature against `trusted_keys` before reading anything in it, and
// validates it for `platform`.
Result<Release> Check(const Context& ctx, std::string_view server_url, const Platform& platform,
                      std::span<const Bytes> trusted_keys = TrustedReleaseKeys());

struct DownloadOptions {
  // Called with each new whole percentage as the download progresses.
  std::function<void(int percent)> progress;
  // The installed executable the download is meant to replace; empty means
  // the running one.
  std::string installed;
  // The running program's version: only a newer release is downloaded.
  std::string running_version;
};

// Downloads the release's executable for `platform` into `dir` (made if
// missing, owner-only) and verifies it against the release, which must come
// from Check and be newer than options.running_version; returns the path of the verified
// file. Nothing but a verified file is ever left under that name, and no
// temporary file survives a failure.
Result<std::string> Download(const Context& ctx, std::string_view server_url, const Platform& platform,
                             const std::string& dir, const Release& release, const DownloadOptions& options = {});

// The path of the running executable, the one an update replaces.
Result<std::string> RunningExecutable();

// Checks the file at `path` against a SHA-256 digest in hexadecimal (either
// case) and, when `size` > 0, its size.
Result<void> Verify(const std::string& path, std::string_view sha256, int64_t size);

}  // namespace qv::updater
