/*
 * Launches a program with posix_spawn or posix_spawnp from a null-terminated argv whose first
 * entry is the path, optionally moving the child to another folder and resetting its signal mask
 * and dispositions.
 */
#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "base/process.h"

// Passed as the child's environment, so it inherits this process's variables.
extern char** environ;

namespace qv {

Result<int> StartProcess(const std::string& path, const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The exec family requires argv to end in a null pointer.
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
  const bool search = path.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn calls return the error number itself instead of setting errno, so rc goes straight
  // to strerror.
  if (rc != 0) return Fail(Error::Format("start {}: {}", path, std::strerror(rc)));
  return static_cast<int>(pid);
}

}  // namespace qv
