#include "base/limiter.h"

#include <algorithm>

namespace qv {

using std::chrono::seconds;

seconds Limiter::Wait(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.blocked_until) return seconds(0);
  // Rounded up, so "wait 0 s" is never shown while still blocked.
  return std::chrono::ceil<seconds>(it->second.blocked_until - now);
}

void Limiter::Failed(const std::string& key, Clock::time_point now, bool strict) {
  std::lock_guard lock(mu_);
  Prune(now);
  Entry& e = entries_[key];
  if (e.next_block == seconds(0)) e.next_block = policy_.first_block;
  e.last_failure = now;
  const int needed =
      e.blocked_before && policy_.failures_once_blocked > 0 ? policy_.failures_once_blocked : policy_.failures;
  if (++e.failures < needed && !strict) return;
  e.failures = 0;
  e.blocked_before = true;
  e.blocked_until = now + e.next_block;
  e.next_block = std::min<seconds>(e.next_block * 2, policy_.longest_block);
}

void Limiter::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void Limiter::Prune(Clock::time_point now) {
  if (now - last_prune_ < policy_.longest_block) return;
  last_prune_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    return now >= kv.second.blocked_until && now - kv.second.last_failure > policy_.longest_block;
  });
}

bool RateLimit::Take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto full = refill_ * burst_;
  // A bucket that has been full for a whole refill cycle holds nothing a new
  // one would not; dropping those keeps the map small under a spray of keys.
  if (now - last_prune_ >= full) {
    last_prune_ = now;
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.updated >= full; });
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now});
  Bucket& b = it->second;
  if (!fresh) {
    const double earned = std::chrono::duration<double>(now - b.updated) / refill_;
    b.tokens = std::min<double>(burst_, b.tokens + earned);
    b.updated = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace qv
