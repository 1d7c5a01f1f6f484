#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "updater/system.h"

extern char** environ;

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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (rc < 0) return Fail(SysError("wait for process", err));
    return rc > 0;
  }
}

Result<int> Start(const std::string& path, const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The new program starts with no signal blocked or ignored, whatever this
  // one had set up for its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(SysError("start " + path, rc));
  return static_cast<int>(pid);
}

bool PackageManaged(const std::string& executable) {
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  return ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0;
}

}  // namespace qv::updater::sys
