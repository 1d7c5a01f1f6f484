#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// Text events that other threads add (what a server saw, log lines), in
// order, with bounded waits for one to arrive.
class Events {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Waits up to `limit` for an event that `match` accepts; the first one.
  std::optional<std::string> Await(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until an event starting with `prefix` was added; true when it was.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Await([&prefix](const std::string& e) { return e.starts_with(prefix); }, limit).has_value();
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Every event, one a line, for failure messages.
  std::string All() {
    std::string all;
    for (const auto& e : Snapshot()) all += e + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace qv::test
