#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "updater/system.h"

namespace qv::updater::sys {
namespace {

Error SysError(std::string_view what, int err) { return Error::Format("{}: {}", what, std::strerror(err)); }

// Without pidfds (kernels before 5.3) the process is asked after whether it
// still exists, a few times a second.
Result<bool> PollForExit(int pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::Format("read /proc/self/exe: {}", ec.message()));
  return path.string();
}

Result<bool> WaitForExit(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ENOSYS) return PollForExit(pid, deadline);
  // It cannot be opened: it has already ended.
  if (fd < 0) return true;
  for (;;) {
    // Rounded up, and polled again if woken early: the whole wait is owed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && std::chrono::steady_clock::now() < deadline) continue;
    const int err = errno;
    ::close(fd);
    if (rc < 0) return Fail(SysError("wait for process", err));
    return rc > 0;
  }
}

bool PackageManaged(const std::string& executable) {
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  return ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0;
}

}  // namespace qv::updater::sys
