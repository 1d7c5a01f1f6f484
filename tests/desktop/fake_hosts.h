#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/hosting.h"

namespace qv::desktop {

// Hosts that run until their context ends, unless told to fail at once;
// each start is recorded with its options.
class FakeHosts {
 public:
  HostingLoop::HostRunner Runner() {
    return [this](const relayclient::Options& o) -> Result<void> {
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
  relayclient::Options Started(size_t i) {
    std::lock_guard lock(mu_);
    return started_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<relayclient::Options> started_;
  std::optional<std::string> fail_next_;
  int running_ = 0;
};

}  // namespace qv::desktop
