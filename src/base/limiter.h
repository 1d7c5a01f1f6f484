#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace qv {

// When a Limiter blocks a key, and for how long.
struct LimiterPolicy {
  int failures = 5;
  std::chrono::seconds first_block{10};
  std::chrono::seconds longest_block{3600};
  // Wrong guesses that block the key again once it has been blocked; 0: as
  // many as at first.
  int failures_once_blocked = 0;
};

// Slows down password guessing for one kind of key (a source address, a
// device and address): after `failures` wrong guesses the key is blocked for
// `first_block`, and each further block (after `failures_once_blocked` more)
// lasts twice as long as the last, up to `longest_block`. A right guess
// forgets the key; so does a quiet longest block. Safe from any thread; time
// is passed in.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = LimiterPolicy;
  static constexpr int kFailures = LimiterPolicy{}.failures;

  Limiter() = default;
  explicit Limiter(Policy policy) : policy_(policy) {}

  // How long `key` must still wait; zero when it may try now.
  std::chrono::seconds Wait(const std::string& key, Clock::time_point now);
  // Counts a wrong guess; `strict` blocks at this one, whatever the policy.
  void Failed(const std::string& key, Clock::time_point now, bool strict = false);
  // A right guess.
  void Succeeded(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point blocked_until{};
    std::chrono::seconds next_block{};
    bool blocked_before = false;
    Clock::time_point last_failure{};
  };
  // Keys quiet for longer than the longest block start afresh, so the map
  // cannot grow without bound under a spray of addresses.
  void Prune(Clock::time_point now);

  const Policy policy_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  Clock::time_point last_prune_{};
};

// Allows each key `burst` events at once and one more every `refill`
// (a token bucket). Safe from any thread; time is passed in.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(int burst, std::chrono::seconds refill) : burst_(burst), refill_(refill) {}

  // Takes one event for `key`; false when its budget is spent.
  bool Take(const std::string& key, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated{};
  };

  const int burst_;
  const std::chrono::seconds refill_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  Clock::time_point last_prune_{};
};

}  // namespace qv
