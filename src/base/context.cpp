/*
 * Implements cancellable contexts as a tree of shared State records, each guarded by its own
 * mutex. A parent keeps weak links to its children. Cancelling a state records the first error,
 * wakes waiters, cancels live children, then runs the registered callbacks one at a time with the
 * lock released. Deadlines are enforced through an At() alarm on the given clock that holds only a
 * weak pointer, and CancelCallback handles remove a callback by id.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

// Every field is guarded by mu; err is set once and never cleared, and callbacks are keyed by
// increasing id, so they run in registration order.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback now running (0 for none) and its thread, read by CancelCallback::Reset.
  uint64_t running_id = 0;
  std::thread::id runner;
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    // A later cancel, such as a deadline after an explicit cancel, stops here, so the first error
    // stays and callbacks run once.
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child, why);
  }
  // Children are cancelled outside the lock, before this state's callbacks; each callback is taken
  // out and run unlocked so it may use the context itself.
  std::unique_lock lock(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    s->running_id = it->first;
    s->runner = std::this_thread::get_id();
    s->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    s->running_id = 0;
    s->cv.notify_all();
  }
}

std::pair<std::shared_ptr<Context::State>, Context::CancelFunc> NewChild(
    const std::shared_ptr<Context::State>& parent, std::optional<Clock::time_point> deadline, Clock& clock) {
  auto child = std::make_shared<Context::State>();
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    // The child keeps the earlier deadline: a parent due at T+5s and a request for T+10s give the
    // child T+5s.
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    // An ended parent does not link the child, which is ended with the same error right away.
    if (parent->err) {
      parent_err = parent->err;
    } else {
      // Drop children that have gone, so a long-lived parent does not grow.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parent_err) {
    CancelState(child, *parent_err);
  } else if (deadline && child->deadline == deadline) {
    if (clock.Now() >= *deadline) {
      CancelState(child, kDeadlineExceeded);
    } else {
      // The weak pointer lets a context dropped before its deadline be freed, and the alarm then
      // does nothing.
      clock.At(*deadline, [weak = std::weak_ptr<Context::State>(child)] {
        if (auto s = weak.lock()) CancelState(s, kDeadlineExceeded);
      });
    }
  }
  std::weak_ptr<Context::State> weak = child;
  return {child, [weak] {
            if (auto s = weak.lock()) CancelState(s, kCanceled);
          }};
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto [s, cancel] = NewChild(parent.state_, std::nullopt, Clock::Steady());
  return {Context(s), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline,
                                                             Clock& clock) {
  auto [s, cancel] = NewChild(parent.state_, deadline, clock);
  return {Context(s), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout,
                                                            Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout, Clock& clock) const { return WaitUntil(clock.Now() + timeout, clock); }

bool Context::WaitUntil(Clock::time_point until, Clock& clock) const {
  std::unique_lock lock(state_->mu);
  return clock.WaitUntil(lock, state_->cv, until, [&] { return state_->err.has_value(); });
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  // Already ended: fn runs here, outside the lock so it may call into the context, and the empty
  // handle's Reset does nothing.
  fn();
  return CancelCallback();
}

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelCallback::~CancelCallback() { Reset(); }

void CancelCallback::Reset() {
  auto s = state_.lock();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  // Nothing was erased, so the callback has run or is running; wait for another thread to finish
  // it, but not when this thread is the runner, as when a callback destroys its own handle.
  if (s->callbacks.erase(id_) == 0) {
    s->cv.wait(lock, [&] { return s->running_id != id_ || s->runner == std::this_thread::get_id(); });
  }
  id_ = 0;
}

}  // namespace qv
