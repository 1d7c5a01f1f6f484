#include "updater/updater.h"

#include <curl/curl.h>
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
#include "updater/system.h"

namespace qv::updater {
namespace {

constexpr long kRequestTimeoutMs = 180'000;

// Internal outcomes of a GET that each caller reports with its own text.
const Error kErrNoResponse = Error::New("no response");
const Error kErrStatus = Error::New("unexpected status");

// What the body of a 200 response is handed to, piece by piece; an error
// stops the transfer and is returned unchanged by Get.
using PieceFn = std::function<Result<void>(std::string_view piece)>;

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  PieceFn on_piece;
  bool started = false;       // the first piece of the body arrived
  bool location = false;      // the response names another address
  std::optional<Error> stop;  // why a callback ended the transfer
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Anything but 200 (a redirect included) is judged after the transfer.
    if (status != 200) {
      t->stop = Error::Wrap(fmt::format("status {}", status), kErrStatus);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto r = t->on_piece({data, len}); !r) {
    t->stop = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  const std::string_view line(data, size * n);
  if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) static_cast<Transfer*>(user)->location = true;
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (auto err = t->ctx->Err()) {
    t->stop = *err;
    return 1;
  }
  return 0;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GETs `url` with the update client: 180 s for the whole request, bound to
// `ctx`, no redirect followed. Errors Is() kErrNoResponse when no response
// came (a refused redirect included) or kErrStatus for a status other than
// 200; an error of `on_piece` is returned unchanged; any other error is the
// body's read error.
Result<void> Get(const Context& ctx, const std::string& url, PieceFn on_piece) {
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(Error::Wrap("curl init failed", kErrNoResponse));
  Transfer t{.curl = curl, .ctx = &ctx, .on_piece = std::move(on_piece)};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The loopback origin never goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // What a client that follows redirects would have followed.
  const bool redirect = IsRedirect(status) && t.location;
  curl_easy_cleanup(curl);

  if (redirect) return Fail(Error::Wrap(kErrRedirect.message(), kErrNoResponse));
  if (rc == CURLE_OK && status != 200) return Fail(Error::Wrap(fmt::format("status {}", status), kErrStatus));
  if (rc == CURLE_OK) return {};
  if (t.stop) return Fail(*t.stop);
  Error err = Error::Format("GET {}: {}", url, curl_easy_strerror(rc));
  if (!t.started && status == 0) return Fail(Error::Wrap(err.message(), kErrNoResponse));
  return Fail(err);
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
  auto a = relay::VersionParts(candidate);
  auto b = relay::VersionParts(current);
  return a && b && *a > *b;
}

Result<Asset> SelectAsset(const Release& release, const Platform& platform) {
  if (auto v = relay::VersionParts(release.version); !v) return Fail(v.error());
  auto it = release.assets.find(platform.Key());
  if (it == release.assets.end()) return Fail(kErrBadAsset);
  const Asset& asset = it->second;
  auto digest = HexDecode(asset.sha256);
  if (asset.path != platform.AssetPath() || !digest || digest->size() != 32 || asset.size < relay::kMinAssetSize ||
      asset.size > relay::kMaxAssetSize)
    return Fail(kErrBadAsset);
  return asset;
}

Result<Release> Check(const Context& ctx, std::string_view server_url, const Platform& platform) {
  auto base = Origin(server_url);
  if (!base) return Fail(base.error());
  std::string body;
  auto r = Get(ctx, *base + std::string(relay::kReleasePath), [&](std::string_view piece) -> Result<void> {
    body.append(piece.substr(0, kPieceSize - body.size()));
    // Enough read; the rest is never looked at.
    if (body.size() >= kPieceSize) return Fail("description limit reached");
    return {};
  });
  if (!r && r.error().Is(kErrNoResponse)) return Fail(Logged(kErrUnreachable, r.error()));
  if (!r && r.error().Is(kErrStatus)) return Fail(Logged(kErrUnavailable, r.error()));
  if (!r && body.size() < kPieceSize) return Fail(Logged(kErrBadDescription, r.error()));
  auto release = relay::DecodeRelease(body);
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
  if (!r && (r.error().Is(kErrNoResponse) || r.error().Is(kErrStatus)))
    return Fail(Logged(kErrDownloadFailed, r.error()));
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
