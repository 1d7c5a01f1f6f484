#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "peertransport/peer.h"

namespace qv::peertransport::test {

using Bytes = std::vector<uint8_t>;

// Frame `seq` of `size` bytes as both ends of the tests make it: byte i is
// i * 31 + seq, except bytes 4-7, which hold seq big-endian.
inline Bytes Pattern(uint32_t seq, size_t size) {
  Bytes f(size);
  for (size_t i = 0; i < size; ++i) f[i] = uint8_t(i * 31 + seq);
  f[4] = uint8_t(seq >> 24), f[5] = uint8_t(seq >> 16), f[6] = uint8_t(seq >> 8), f[7] = uint8_t(seq);
  return f;
}

// What one peer's callbacks reported, and a way to wait for more.
class Recorder {
 public:
  // Frames are checked against expected(n) for the n-th frame (from 0)
  // rather than kept, so a long stream costs no memory.
  std::function<Bytes(size_t n)> expected;
  // Runs inside the failure callback, after it is recorded.
  std::function<void()> on_failure;

  Options MakeOptions(std::vector<IceServer> servers = {}) {
    Options o;
    o.ice_servers = std::move(servers);
    o.allow_loopback = true;
    o.on_ready = [this] { Record([&] { ++ready; }); };
    o.on_failure = [this](const Error& e) {
      Record([&] { failures.push_back(e.message()); });
      if (on_failure) on_failure();
    };
    o.on_frame = [this](Bytes f) {
      Record([&] {
        const bool good = expected && f == expected(frames);
        ++frames;
        bytes += f.size();
        if (!good) ++bad_frames;
      });
    };
    o.on_control = [this](std::string m) { Record([&] { controls.push_back(std::move(m)); }); };
    return o;
  }

  // Waits up to `limit` for `done` to hold, checked under the lock.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }

  int Callbacks() {
    std::lock_guard lock(mu);
    return callbacks;
  }

  std::mutex mu;
  std::condition_variable cv;
  int callbacks = 0;
  int ready = 0;
  std::vector<std::string> failures;
  std::vector<std::string> controls;
  size_t frames = 0, bad_frames = 0, bytes = 0;

 private:
  void Record(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      ++callbacks;
      change();
    }
    cv.notify_all();
  }
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qv::peertransport::test
