#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace qv::test {

// A private X server for tests: Xvfb started with -noreset on a display
// number it picks itself (-displayfd), so parallel tests never collide.
// The destructor ends that one process, by its ID.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start(int width = 1280, int height = 720);
  ~Xvfb();

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for XOpenDisplay or the DISPLAY variable.
  const std::string& display() const { return display_; }
  // The server's process ID, for benchmarks that read its CPU time.
  int pid() const { return pid_; }

 private:
  Xvfb(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_;
  std::string display_;
};

}  // namespace qv::test
