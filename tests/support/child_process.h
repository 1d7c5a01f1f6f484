#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::test {

// A program started by a test, whose standard error (with its standard
// output) is read line by line.
// The destructor ends that one process, by its ID, if it is still running;
// if the test process dies first, the process gets SIGKILL.
class ChildProcess {
 public:
  // Starts `path` with `args` (not counting the program name).
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `limit` for a line of standard error containing `text`,
  // reading on from where the last match ended. Fails with everything read
  // so far when the time runs out or the stream ends first.
  Result<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds limit);
  // Everything the process wrote, once its output ends (it exited and so did
  // whatever it left holding the pipe); fails when that takes over `limit`.
  Result<std::string> ReadToEnd(std::chrono::milliseconds limit);
  // Sends `signal` to the process.
  void Signal(int signal);
  // Waits up to `limit` for the process to end; its exit status, or an
  // error naming the signal that ended it or the time-out.
  Result<int> Wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}
  // Reads what is available, waiting until `deadline` for something; false
  // at the end of the stream or the deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  int stderr_fd_;
  std::optional<int> status_;
  std::string output_;
  std::size_t cursor_ = 0;  // where the next WaitForLine starts looking
};

}  // namespace qv::test
