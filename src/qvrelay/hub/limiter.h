#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace qv::hub {

// Slows down password guessing for one kind of key (a source address, a
// device): after kFailures wrong guesses the key is blocked for 10 s, and
// each further block lasts twice as long as the last, up to an hour. A
// right guess forgets the key. Safe from any thread; time is passed in.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 5;
  static constexpr std::chrono::seconds kFirstBlock{10};
  static constexpr std::chrono::seconds kLongestBlock{3600};

  // How long `key` must still wait; zero when it may try now.
  std::chrono::seconds Wait(const std::string& key, Clock::time_point now);
  // Counts a wrong guess.
  void Failed(const std::string& key, Clock::time_point now);
  // A right guess.
  void Succeeded(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point blocked_until{};
    std::chrono::seconds next_block = kFirstBlock;
    Clock::time_point last_failure{};
  };
  // Keys quiet for longer than the longest block start afresh, so the map
  // cannot grow without bound under a spray of addresses.
  void Prune(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  Clock::time_point last_prune_{};
};

}  // namespace qv::hub
