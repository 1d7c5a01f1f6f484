#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// Text events that other threads add (what a server saw, log lines, what a
// connection received), in order, with bounded waits for one to arrive. A
// source that ends (a connection that closed) says so with Close, which ends
// every wait at once.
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
      return closed_;
    });
    return found;
  }
  // Waits up to `limit` until `done(the events from index `from` on)` holds
  // or the source closed; returns those events and whether `done` held.
  std::pair<std::vector<std::string>, bool> AwaitSince(
      std::size_t from, std::chrono::milliseconds limit,
      const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mu_);
    auto since = [&] { return std::vector<std::string>(events_.begin() + static_cast<long>(from), events_.end()); };
    const bool held = cv_.wait_for(lock, limit, [&] { return done(since()) || closed_; }) && done(since());
    return {since(), held};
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
  std::size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool closed_ = false;
};

}  // namespace qv::test
