#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qv {

inline const Error kCanceled = Error::Sentinel("context canceled");
inline const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class CancelCallback;

// Hierarchical cancellation. A context ends when its own cancel function is
// called, when its deadline passes, or when its parent ends; ending it ends
// every context derived from it and runs its on-cancel callbacks once.
// Copies share state; all members are thread-safe.
class Context {
 public:
  using CancelFunc = std::function<void()>;

  // Never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The deadline is a time of `clock`, which ends the context when it comes.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline,
                                                     Clock& clock = Clock::Steady());
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout,
                                                    Clock& clock = Clock::Steady());

  bool Done() const;
  // kCanceled or kDeadlineExceeded once ended; nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, in the time of
  // the clocks they were given.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout, Clock& clock = Clock::Steady()) const;
  bool WaitUntil(Clock::time_point until, Clock& clock = Clock::Steady()) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). The callback stays registered while the returned handle
  // lives; destroying the handle unregisters it and waits for a run of it in
  // progress on another thread.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelCallback;
};

class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

 private:
  friend class Context;
  CancelCallback(std::weak_ptr<Context::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  void Reset();
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace qv
