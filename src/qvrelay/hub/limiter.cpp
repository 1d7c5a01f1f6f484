/*
 * Keeps one Entry per key under mu_. Failed counts wrong guesses and, on every kFailures-th one,
 * starts a block whose length doubles each time up to kLongestBlock. Wait reports what is left of
 * the block, Succeeded drops the entry, and Failed also prunes quiet keys.
 */
#include "qvrelay/hub/limiter.h"

#include <algorithm>

namespace qv::hub {

using std::chrono::seconds;

seconds Limiter::Wait(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.blocked_until) return seconds(0);
  // Rounded up, so "wait 0 s" is never shown while still blocked.
  return std::chrono::ceil<seconds>(it->second.blocked_until - now);
}

void Limiter::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Prune(now);
  Entry& e = entries_[key];
  e.last_failure = now;
  // For example, the fifth failure blocks the key for 10 s, the tenth for 20 s and the fifteenth
  // for 40 s.
  if (++e.failures < kFailures) return;
  e.failures = 0;
  e.blocked_until = now + e.next_block;
  e.next_block = std::min<seconds>(e.next_block * 2, kLongestBlock);
}

void Limiter::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void Limiter::Prune(Clock::time_point now) {
  if (now - last_prune_ < kLongestBlock) return;
  last_prune_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    return now >= kv.second.blocked_until && now - kv.second.last_failure > kLongestBlock;
  });
}

}  // namespace qv::hub
