/*
 * Starts a server in a child process and gives the benchmark its address plus readings of its CPU
 * time and resident memory. Fork runs a callback in the child, which reports its port back through
 * a pipe. Spawn executes a program, sends its output to a log and polls that log for a "listening
 * on" line. Either way, a child that fails to report within kStartLimit is terminated. That
 * happens when the returned ServerChild is destroyed, and the destructor does the same at the end
 * of a run.
 */
#include "server_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
constexpr std::string_view kListening = "listening on ";

// The address in the first "listening on host:port" line of the log.
std::string ListeningAddress(const std::string& log_path) {
  std::ifstream log(log_path);
  // The file is reopened on every call, so each poll from Spawn rereads the log from the start.
  // The result stays empty until the line has been written.
  for (std::string line; std::getline(log, line);) {
    if (auto at = line.find(kListening); at != std::string::npos) {
      std::string address = line.substr(at + kListening.size());
      while (!address.empty() && (address.back() == '\r' || address.back() == ' ')) address.pop_back();
      return address;
    }
  }
  return {};
}

// In a child just forked: it is terminated when the thread that started it
// ends, so a benchmark that crashes or is killed leaves no server behind.
// Only async-signal-safe calls, as between fork and exec.
void EndWithParent(pid_t parent) {
  // Checking getppid closes the race in which the parent died before prctl ran: the signal would
  // then never come, so the child exits at once.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(1);
}

}  // namespace

Result<std::unique_ptr<ServerChild>> ServerChild::Fork(
    std::function<void(const std::function<void(uint16_t)>& ready)> serve) {
  int fds[2];
  if (pipe(fds) != 0) return Fail("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    EndWithParent(parent);
    close(fds[0]);
    serve([fd = fds[1]](uint16_t port) {
      // The port travels in host byte order, which is fine because both ends run on the same
      // machine.
      if (write(fd, &port, sizeof port) != sizeof port) _exit(1);
      close(fd);
    });
    // _exit skips the copied parent's atexit handlers and static destructors, whether or not serve
    // returns.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without writing leaves EOF on the pipe:
  // poll reports it and read returns 0, so ok is false.
  close(fds[1]);
  auto child = std::unique_ptr<ServerChild>(new ServerChild(pid));
  pollfd p{.fd = fds[0], .events = POLLIN};
  uint16_t port = 0;
  const bool ok = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) == 1 &&
                  read(fds[0], &port, sizeof port) == sizeof port;
  close(fds[0]);
  // Returning here destroys child, and its destructor terminates the forked process.
  if (!ok) return Fail("the server child did not report its port");
  child->address_ = "127.0.0.1:" + std::to_string(port);
  return child;
}

Result<std::unique_ptr<ServerChild>> ServerChild::Spawn(const std::vector<std::string>& argv,
                                                        const std::string& log_path) {
  if (argv.empty()) return Fail("nothing to run");
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::Format("run {}: fork failed", argv[0]));
  if (pid == 0) {
    EndWithParent(parent);
    // The dup2 copies do not inherit O_CLOEXEC, so stdout and stderr survive execv while the
    // original descriptor closes.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  auto child = std::unique_ptr<ServerChild>(new ServerChild(pid));
  // It logs its address once it is bound; a child that exits never will.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    child->address_ = ListeningAddress(log_path);
    if (!child->address_.empty()) return child;
    // A match means the child has exited and been reaped. pid_ is cleared so the destructor never
    // signals a pid that could be reused.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      child->pid_ = -1;
      return Fail(Error::Format("{} exited; see {}", argv[0], log_path));
    }
    std::this_thread::sleep_for(20ms);
  }
  // As in Fork, returning destroys child, which stops a program that is still running.
  return Fail(Error::Format("{} did not say where it listens; see {}", argv[0], log_path));
}

ServerChild::~ServerChild() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  // The loop stops once waitpid returns the pid or -1. If the child is still alive at the
  // deadline, SIGKILL and a blocking wait follow.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

double ServerChild::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Counting starts at 3 because field 3 follows ") ". utime and stime are fields 14 and 15, in
  // clock ticks. For example, 250 plus 50 ticks at 100 ticks per second gives 3.0 s.
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ServerChild::RssKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stod skips the padding and stops at " kB", so "VmRSS:   12345 kB" gives 12345.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// Process 0 means this process. A value below zero normally needs privilege, so the call returns
// false without it.
bool RaisePriority(int nice) { return setpriority(PRIO_PROCESS, 0, nice) == 0; }

bool RaiseOpenFileLimit(std::size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  // True when the limit is unlimited or at least needed. With a hard limit of 4096, needed 10000
  // gives false.
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

Result<std::unique_ptr<ServerChild>> SpawnRelay(const std::string& exe, const std::string& dir,
                                                const std::vector<std::string>& extra) {
  // Port 0 lets the relay choose a free port, which Spawn then learns from qvrelay.log.
  std::vector<std::string> argv = {exe, "-addr", "127.0.0.1:0", "-db", dir + "/relay.db"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return ServerChild::Spawn(argv, dir + "/qvrelay.log");
}

}  // namespace qv::bench
