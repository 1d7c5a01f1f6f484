/*
 * Keeps the trusted viewers in a vector guarded by `mu_`. Each change edits a copy and goes
 * through Commit, which hands the copy to `persist_` and adopts it only if that succeeds, then
 * calls the change callback with the lock let go. Removal watchers sit in a map under IDs that
 * count up from 1.
 */
#include "host/trusted_viewers.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "protocol/viewer_requests.h"

namespace qv::host {
namespace {

// The random bytes become the pairing ID in base64url form.
constexpr std::size_t kPairingIdBytes = 16;
constexpr const char* kFull = "受信任设备已达上限，请先在对方电脑的设置中移除不用的设备";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<Bytes> TrustedViewers::SecretOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& v : viewers_) {
    if (v.id == id) return v.secret;
  }
  return std::nullopt;
}

Result<TrustedViewer> TrustedViewers::Add(std::string name) {
  auto id = RandomBytes(kPairingIdBytes);
  if (!id) return Fail(id.error());
  auto secret = RandomBytes(protocol::kPairingSecretSize);
  if (!secret) return Fail(secret.error());
  const int64_t now = UnixNow();
  TrustedViewer added{.id = Base64UrlEncode(*id),
                      .name = std::move(name),
                      .secret = std::move(*secret),
                      .first_used = now,
                      .last_used = now};
  // Random bytes are drawn before locking; the lock covers the limit check and the commit, so
  // concurrent Adds cannot pass kLimit.
  std::unique_lock lock(mu_);
  if (viewers_.size() >= kLimit) return Fail(kFull);
  // A copy, so a failed save leaves `viewers_` as it was.
  auto next = viewers_;
  next.push_back(added);
  if (auto kept = Commit(std::move(next), lock); !kept) return Fail(kept.error());
  return added;
}

void TrustedViewers::Used(std::string_view id) {
  std::unique_lock lock(mu_);
  auto next = viewers_;
  auto it = std::find_if(next.begin(), next.end(), [&](const TrustedViewer& v) { return v.id == id; });
  // An unknown ID saves nothing and calls no callback.
  if (it == next.end()) return;
  it->last_used = UnixNow();
  // Only the date shown in the list depends on it: a failed save is logged.
  if (auto kept = Commit(std::move(next), lock); !kept) log::Printf("trusted viewers: save: {}", kept.error());
}

Result<void> TrustedViewers::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto next = viewers_;
  std::erase_if(next, [&](const TrustedViewer& v) { return v.id == id; });
  // Nothing matched: success without saving or notifying.
  if (next.size() == viewers_.size()) return {};
  // Copied under the lock and called only after a successful save, outside it, so a watcher may
  // call Unwatch without deadlock.
  auto watches = removal_watches_;
  if (auto kept = Commit(std::move(next), lock); !kept) return kept;
  for (const auto& [watch, removed] : watches) removed(std::string(id));
  return {};
}

int TrustedViewers::WatchRemovals(std::function<void(const std::string& id)> removed) {
  std::lock_guard lock(mu_);
  removal_watches_[++last_watch_] = std::move(removed);
  return last_watch_;
}

void TrustedViewers::Unwatch(int watch) {
  std::lock_guard lock(mu_);
  removal_watches_.erase(watch);
}

std::vector<TrustedViewer> TrustedViewers::List() const {
  std::lock_guard lock(mu_);
  return viewers_;
}

void TrustedViewers::OnChange(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

// Needs `lock` held. On success it returns with the lock let go; on a failed save it returns with
// the lock still held, and the caller's unique_lock frees it.
Result<void> TrustedViewers::Commit(std::vector<TrustedViewer> next, std::unique_lock<std::mutex>& lock) {
  if (persist_) {
    if (auto kept = persist_(next); !kept) return kept;
  }
  viewers_ = std::move(next);
  // A copy, so OnChange may replace the callback while it runs.
  auto changed = changed_;
  lock.unlock();
  if (changed) changed();
  return {};
}

}  // namespace qv::host
