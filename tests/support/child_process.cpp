#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::test {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& path,
                                                          const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("child process: pipe failed");
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Forked by hand for the parent-death signal: a test process that dies
  // without its destructors (a crash, a time-out) takes its children along
  // instead of leaving services running. The signal follows the starting
  // thread, so children are started from threads that outlive them. A
  // failed exec reports its errno through a pipe that a successful one closes.
  int exec_error[2];
  if (pipe2(exec_error, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return Fail("child process: pipe failed");
  }
  const pid_t parent = getpid();
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  const int fork_errno = errno;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent is already gone
    if (null_fd >= 0) dup2(null_fd, 0);
    // Standard output joins the pipe as well: nothing the child starts may
    // hold the test runner's output, which the runner waits on to the end.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(path.c_str(), argv.data());
    const int err = errno;
    (void)!write(exec_error[1], &err, sizeof err);
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  close(fds[1]);
  close(exec_error[1]);
  int err = 0;
  const bool exec_failed = pid > 0 && read(exec_error[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  close(exec_error[0]);
  if (pid < 0 || exec_failed) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    close(fds[0]);
    return Fail(Error::Format("child process: cannot start {}: {}", path, std::strerror(pid < 0 ? fork_errno : err)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(stderr_fd_);
}

bool ChildProcess::ReadMore(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{stderr_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(stderr_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

Result<std::string> ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Only whole lines count.
    for (std::size_t start = cursor_, end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(output_.data() + start, end - start);
      if (line.find(text) != std::string_view::npos) {
        cursor_ = end + 1;
        return std::string(line);
      }
    }
    if (!ReadMore(deadline)) {
      return Fail(Error::Format("no line containing \"{}\" from pid {}; it wrote:\n{}", text, pid_, output_));
    }
  }
}

Result<std::string> ChildProcess::ReadToEnd(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadMore(deadline)) {
  }
  if (Clock::now() >= deadline) return Fail(Error::Format("pid {} did not end its output in time", pid_));
  return output_;
}

void ChildProcess::Signal(int signal) {
  if (!status_) kill(pid_, signal);
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int process_fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (process_fd < 0) return Fail(Error::Format("pidfd_open {}: {}", pid_, std::strerror(errno)));
  bool pipe_open = true;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Drains the pipe meanwhile, so a chatty child never blocks on it.
    pollfd p[2] = {{process_fd, POLLIN, 0}, {pipe_open ? stderr_fd_ : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) > 0 && p[1].revents != 0) {
      char buf[4096];
      const ssize_t n = read(stderr_fd_, buf, sizeof buf);
      if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      pipe_open = n > 0;
    }
  }
  close(process_fd);
  if (!status_) return Fail(Error::Format("pid {} still running", pid_));
  if (WIFSIGNALED(*status_)) return Fail(Error::Format("pid {} ended by signal {}", pid_, WTERMSIG(*status_)));
  return WEXITSTATUS(*status_);
}

}  // namespace qv::test
