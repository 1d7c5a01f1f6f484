#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "httpclient/http_client.h"
#include "updater/system.h"

namespace qv::updater {
namespace {

constexpr long kRequestTimeoutMs = 180'000;

// A status other than 200, which each caller reports with its own text.
const Error kErrStatus = Error::Sentinel("unexpected status");
using httpclient::kNoResponse;

// What the body of a 200 response is handed to, piece by piece; an error
// stops the transfer and is returned unchanged by Get.
using PieceFn = std::function<Result<void>(std::string_view piece)>;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GETs `url` with the update client: 180 s for the whole request, bound to
// `ctx`, no redirect followed. Errors Is() kNoResponse when no response
// came (a refused redirect included) or kErrStatus for a status other than
// 200; an error of `on_piece` is returned unchanged; any other error is the
// body's read error or the context's.
Result<void> Get(const Context& ctx, const std::string& url, PieceFn on_piece) {
  bool location = false;  // the response names another address
  // What a client that follows redirects would have followed, else any
  // status but 200.
  auto judge = [&location](long status) -> Result<void> {
    if (IsRedirect(status) && location) return Fail(Error::Wrap(kErrRedirect.message(), kNoResponse));
    if (status != 200) return Fail(Error::Wrap(fmt::format("status {}", status), kErrStatus));
    return {};
  };
  httpclient::Hooks hooks{.header =
                              [&location](std::string_view line) {
                                if (line.starts_with("HTTP/")) location = false;
                                if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) location = true;
                              },
                          .body = [&](long status, std::string_view piece) -> Result<void> {
                            if (auto ok = judge(status); !ok) return ok;
                            return on_piece(piece);
                          }};
  auto response = httpclient::Perform(ctx, {.url = url},
                                      {.timeout = std::chrono::milliseconds(kRequestTimeoutMs),
                                       .no_proxy = "127.0.0.1",  // the loopback origin never goes through a proxy
                                       .piece_size = static_cast<long>(kPieceSize)},
                                      hooks);
  if (!response) return Fail(response.error());
  return judge(response->status);
}

// The signed description may be longer than the description it holds
// (escapes), but not by much.
constexpr std::size_t kSignedLimit = 4 * kPieceSize;

// The body of a 200 answer to GET `url`, refused past `limit` bytes; errors
// as Get's.
Result<std::string> Fetch(const Context& ctx, const std::string& url, std::size_t limit) {
  std::string body;
  auto r = Get(ctx, url, [&](std::string_view piece) -> Result<void> {
    if (body.size() + piece.size() > limit) return Fail("description limit reached");
    body.append(piece);
    return {};
  });
  if (!r) return Fail(r.error());
  return body;
}

// The user's text for a failure whose technical cause only the log keeps.
Error Logged(const Error& text, const Error& cause) {
  // A parser's message may quote much of what the service sent.
  constexpr std::size_t kLogged = 300;
  const std::string& why = cause.message();
  log::Printf("update: {}: {}{}", text, std::string_view(why).substr(0, kLogged), why.size() > kLogged ? "…" : "");
  return text;
}

Error SysError(std::string_view what) { return Error::Format("{}: {}", what, std::strerror(errno)); }

}  // namespace

Result<std::string> Origin(std::string_view server_url) {
  auto url = ParseUrl(server_url);
  if (!url || url->has_userinfo || !url->query.empty() || !url->fragment.empty() ||
      (!url->path.empty() && url->path != "/") || server_url.find('?') != std::string_view::npos ||
      server_url.find('#') != std::string_view::npos || !url->has_authority || url->host.empty())
    return Fail(kErrInvalidAddress);
  const bool https = EqualFold(url->scheme, "https");
  const bool loopback_http = EqualFold(url->scheme, "http") && !url->host_is_ipv6 && url->host == "127.0.0.1";
  if (!https && !loopback_http) return Fail(kErrNeedHttps);
  std::string base(server_url);
  if (base.ends_with('/')) base.pop_back();
  return base;
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = protocol::VersionParts(candidate);
  auto b = protocol::VersionParts(current);
  return a && b && *a > *b;
}

Result<Asset> SelectAsset(const Release& release, const Platform& platform) {
  if (auto v = protocol::VersionParts(release.version); !v) return Fail(v.error());
  auto it = release.assets.find(platform.Key());
  if (it == release.assets.end()) return Fail(kErrBadAsset);
  const Asset& asset = it->second;
  auto digest = HexDecode(asset.sha256);
  if (asset.path != platform.AssetPath() || !digest || digest->size() != 32 || asset.size < protocol::kMinAssetSize ||
      asset.size > protocol::kMaxAssetSize)
    return Fail(kErrBadAsset);
  return asset;
}

Result<Release> Check(const Context& ctx, std::string_view server_url, const Platform& platform,
                      std::span<const Bytes> trusted_keys) {
  auto base = Origin(server_url);
  if (!base) return Fail(base.error());
  auto text = Fetch(ctx, *base + std::string(protocol::kSignedReleasePath), kSignedLimit);
  if (!text && text.error().Is(kNoResponse)) return Fail(Logged(kErrUnreachable, text.error()));
  if (!text && text.error().Is(kErrStatus)) {
    // A service that publishes only the unsigned description is told apart
    // from one that publishes nothing.
    auto unsigned_text = Fetch(ctx, *base + std::string(protocol::kReleasePath), kPieceSize);
    return Fail(Logged(unsigned_text ? kErrUnsigned : kErrUnavailable, text.error()));
  }
  if (!text) return Fail(Logged(kErrBadDescription, text.error()));
  auto signed_release = protocol::DecodeSignedRelease(*text);
  if (!signed_release) return Fail(Logged(kErrBadDescription, signed_release.error()));
  if (signed_release->signature.empty()) return Fail(kErrUnsigned);
  switch (protocol::CheckReleaseSignature(*signed_release, trusted_keys)) {
    case protocol::SignatureCheck::kValid:
      break;
    case protocol::SignatureCheck::kUnknownKey:
      return Fail(Logged(kErrUnknownKey, Error::New("key " + signed_release->key_id)));
    case protocol::SignatureCheck::kBadSignature:
      return Fail(kErrBadSignature);
  }
  // Only what was signed is read, and no more of it than before signing.
  if (signed_release->description.size() >= kPieceSize)
    return Fail(Logged(kErrBadDescription, Error::New("description limit reached")));
  auto release = protocol::DecodeRelease(signed_release->description);
  if (!release) return Fail(Logged(kErrBadDescription, release.error()));
  if (auto asset = SelectAsset(*release, platform); !asset) return Fail(asset.error());
  return std::move(*release);
}

Result<std::string> Download(const Context& ctx, std::string_view server_url, const Platform& platform,
                             const std::string& dir, const Release& release, const DownloadOptions& options) {
  std::string installed = options.installed;
  if (installed.empty()) {
    auto self = sys::ExecutablePath();
    if (!self) return Fail(self.error());
    installed = *self;
  }
  if (sys::PackageManaged(installed)) return Fail(kErrPackageManaged);
  auto base = Origin(server_url);
  if (!base) return Fail(base.error());
  auto asset = SelectAsset(release, platform);
  if (!asset) return Fail(asset.error());
  // Even a correctly signed older release would undo a fix.
  if (!Newer(release.version, options.running_version)) return Fail(kErrNotNewer);
  if (auto r = MakeDirs(dir); !r) return Fail(r.error());
  const std::string final_path = (std::filesystem::path(dir) / platform.DownloadName(release.version)).string();

  // Owner-only, and executable: the download is started as the installer.
  auto temp = CreateTempFile(dir, "download-", ".tmp", 0700);
  if (!temp) return Fail(temp.error());
  struct Cleanup {
    TempFile& temp;
    bool keep = false;
    ~Cleanup() {
      if (temp.fd >= 0) ::close(temp.fd);
      if (!keep) ::unlink(temp.path.c_str());
    }
  } cleanup{*temp};

  int64_t total = 0;
  int last_percent = -1;
  auto r = Get(ctx, *base + asset->path, [&](std::string_view piece) -> Result<void> {
    total += static_cast<int64_t>(piece.size());
    if (total > asset->size) return Fail(kErrSizeMismatch);
    while (!piece.empty()) {
      ssize_t n = ::write(temp->fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("write " + temp->path));
      piece.remove_prefix(static_cast<size_t>(n));
    }
    const int percent = static_cast<int>(total * 100 / asset->size);
    if (percent != last_percent) {
      last_percent = percent;
      if (options.progress) options.progress(percent);
    }
    return {};
  });
  if (!r && (r.error().Is(kNoResponse) || r.error().Is(kErrStatus))) return Fail(Logged(kErrDownloadFailed, r.error()));
  if (!r) return Fail(r.error());

  if (::fsync(temp->fd) != 0) return Fail(SysError("sync " + temp->path));
  const int fd = std::exchange(temp->fd, -1);
  if (::close(fd) != 0) return Fail(SysError("close " + temp->path));
  if (auto v = Verify(temp->path, asset->sha256, asset->size); !v) return Fail(v.error());
  if (::rename(temp->path.c_str(), final_path.c_str()) != 0) return Fail(SysError("rename " + final_path));
  cleanup.keep = true;
  return final_path;
}

Result<std::string> RunningExecutable() { return sys::ExecutablePath(); }

Result<void> Verify(const std::string& path, std::string_view sha256, int64_t size) {
  auto digest = HashFile(path);
  if (!digest) return Fail(digest.error());
  if ((size > 0 && digest->size != size) || !EqualFold(digest->sha256, sha256)) return Fail(kErrVerifyFailed);
  return {};
}

}  // namespace qv::updater
