#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace qv {

// A bounded FIFO whose producers never block: TryPush fails when the queue is
// full or closed, and the producer decides what that means (usually: end the
// connection). Consumers wait, bounded by a context and an optional time.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item; nothing when the context ends or the queue is closed
  // and drained.
  std::optional<T> Pop(const Context& ctx) { return PopUntil(ctx, std::nullopt); }

  // As Pop, but also gives up (returning nothing) when `clock` reaches `until`.
  std::optional<T> PopUntil(const Context& ctx, std::optional<Clock::time_point> until,
                            Clock& clock = Clock::Steady()) {
    CancelCallback wake = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || woken_ || ctx.Done(); };
    if (until) {
      clock.WaitUntil(lock, cv_, *until, ready);
    } else {
      cv_.wait(lock, ready);
    }
    woken_ = false;
    if (ctx.Done()) return std::nullopt;
    return PopLocked();
  }

  // Ends the current or next wait of a consumer early, with or without an
  // item, so it can look at something else it waits for (a source of events
  // that cannot be queued, say). Never blocks; wakes once however often called.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  // Wakes every waiting consumer; later pushes fail. Items already queued can
  // still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace qv
