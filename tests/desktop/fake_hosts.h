#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/model/hosting.h"

namespace qv::desktop {

// Hosts that run until their context ends, unless told to fail at once;
// each start is recorded with its options.
class FakeHosts {
 public:
  HostingLoop::HostRunner Runner() {
    return [this](const host::RelayOptions& o) -> Result<void> {
      std::optional<std::string> fail;
      {
        std::lock_guard lock(mu_);
        started_.push_back(o);
        fail = std::exchange(fail_next_, std::nullopt);
        ++running_;
      }
      cv_.notify_all();
      if (!fail) o.context.Wait();
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      cv_.notify_all();
      if (fail) return Fail(*fail);
      return {};
    };
  }
  void FailNext(std::string error) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(error);
  }
  // Waits until `n` hosts have started and `running` of them still run.
  bool WaitFor(size_t n, int running) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() == n && running_ == running; });
  }
  // Waits until a host starts whose options satisfy `pred`; returns its
  // place among the starts.
  std::optional<size_t> WaitForStart(const std::function<bool(const host::RelayOptions&)>& pred) {
    std::unique_lock lock(mu_);
    auto it = started_.end();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      it = std::find_if(started_.begin(), started_.end(), pred);
      return it != started_.end();
    });
    if (it == started_.end()) return std::nullopt;
    return it - started_.begin();
  }
  host::RelayOptions Started(size_t i) {
    std::lock_guard lock(mu_);
    return started_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<host::RelayOptions> started_;
  std::optional<std::string> fail_next_;
  int running_ = 0;
};

// Asks `loop` for a host with a frame rate no other start uses and returns
// how many hosts started before it. The loop handles requests in order, so
// this counts every start that earlier requests caused, even one that
// happens after the loop's view already shows the expected state.
inline std::optional<size_t> StartsBeforeBarrier(HostingLoop& loop, FakeHosts& hosts) {
  constexpr int kBarrierFps = 59;
  loop.ApplySettings({.fps = kBarrierFps}, true);
  return hosts.WaitForStart([](const host::RelayOptions& o) { return o.stream.fps == kBarrierFps; });
}

}  // namespace qv::desktop
