/*
 * Replaces an installed program with a new version in two processes. LaunchInstaller runs in the
 * old program: it checks the downloaded file's digest and format, then starts that file with the
 * target, the old process ID and the digest as flags. Apply runs in the started installer. It
 * checks the target and its own file, waits for the old process to end, copies the target to
 * ".previous", and copies itself to ".update" beside the target. It verifies that copy, renames it
 * over the target and starts it. If that start fails, the backup is copied back.
 */
#include "updater/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "updater/executable.h"
#include "updater/system.h"
#include "updater/updater.h"

namespace qv::updater {
namespace {

// An empty `self` falls back to the running executable's path.
Result<std::string> Self(const InstallOptions& options) {
  if (!options.self.empty()) return options.self;
  return sys::ExecutablePath();
}

// The digest and the format of the file that is about to be installed.
Result<void> CheckInstaller(const std::string& path, const std::string& sha256, protocol::Os os) {
  // A size of 0 makes Verify check the digest only, not the length.
  if (auto r = Verify(path, sha256, 0); !r) return r;
  return VerifyExecutable(path, os);
}

// Compares device and inode, so a hard link or another path to the same file counts as the same.
// If either stat fails, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<void> CheckTarget(const std::string& target, const std::string& self, protocol::Os os) {
  if (os == protocol::Os::kWindows) {
    // The dot must come after the last separator: for "C:\\a.b\\prog" the dot lies inside a folder
    // name, so the target is not an ".exe".
    const auto sep = target.find_last_of("\\/");
    const auto dot = target.rfind('.');
    const bool exe = dot != std::string::npos && (sep == std::string::npos || dot > sep) &&
                     EqualFold(std::string_view(target).substr(dot), ".exe");
    if (!exe || EqualFold(target, self)) return Fail(kErrInvalidTarget);
    return {};
  }
  struct stat st {};
  // lstat does not follow links, so a symlink fails the regular-file test. The target is also
  // compared with self both by string and by inode.
  if (!std::filesystem::path(target).is_absolute() || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      target == self || SameFile(target, self))
    return Fail(kErrInvalidTarget);
  return {};
}

Result<int> LaunchInstaller(const std::string& downloaded, const std::string& target, const std::string& sha256,
                            int pid, const InstallOptions& options) {
  if (sys::PackageManaged(target)) return Fail(kErrPackageManaged);
  if (auto r = CheckInstaller(downloaded, sha256, options.platform.os); !r) return Fail(r.error());
  // The flags are consumed in this order by the installer's Apply: target, process to wait for,
  // digest.
  return StartProcess(downloaded, {kApplyFlag, target, kWaitPidFlag, std::to_string(pid), kDigestFlag, sha256}, "");
}

Result<int> Apply(const std::string& target_arg, const std::string& sha256, int pid, const InstallOptions& options) {
  auto self = Self(options);
  if (!self) return Fail(self.error());
  // Windows takes any path and makes it absolute; Linux wants it absolute.
  std::error_code ec;
  const std::filesystem::path target_path = options.platform.os == protocol::Os::kWindows
                                                ? std::filesystem::absolute(target_arg, ec)
                                                : std::filesystem::path(target_arg);
  // `ec` can only be set on the Windows branch; a non-positive pid is refused on every platform.
  if (ec || pid <= 0) return Fail(kErrInvalidTarget);
  const std::string target = target_path.string();
  if (auto r = CheckTarget(target, *self, options.platform.os); !r) return Fail(r.error());
  // The installer checks its own file against the expected digest before touching the target.
  if (auto r = CheckInstaller(*self, sha256, options.platform.os); !r) return Fail(r.error());

  auto ended = sys::WaitForExit(pid, options.wait);
  if (!ended || !*ended) return Fail(kErrStillRunning);

  // Both copies keep the mode of the program they stand in for; Windows has
  // only owner-only files to offer.
  unsigned mode = 0700;
  if (options.platform.os == protocol::Os::kLinux) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return Fail(Error::Format("stat {}: {}", target, std::strerror(errno)));
    mode = st.st_mode & 0777;
  }
  const std::string previous = target + ".previous";
  const std::string staged = target + ".update";
  // A failed backup aborts before the target is changed.
  if (auto r = CopyFile(target, previous, mode); !r)
    return Fail(Error::Attach("备份旧版本失败：" + r.error().message(), r.error()));

  // Declared after `staged`, so the reference outlives it. The staged copy is deleted on every
  // early return until the rename succeeds.
  struct RemoveStaged {
    const std::string& path;
    bool keep = false;
    ~RemoveStaged() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_staged{staged};
  if (auto r = CopyFile(*self, staged, mode); !r) return Fail(r.error());
  // The copy is verified again, since it is what replaces the target.
  if (auto r = Verify(staged, sha256, 0); !r) return Fail(r.error());
  // The staged file sits in the target's folder, so rename replaces the target in one step. On
  // failure the old target is left in place.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    Error cause = Error::Format("rename {} {}: {}", staged, target, std::strerror(errno));
    return Fail(Error::Attach("替换程序失败：" + cause.message(), cause));
  }
  remove_staged.keep = true;

  // Started from its own folder.
  auto started = StartProcess(target, {}, target_path.parent_path().string());
  if (!started) {
    (void)CopyFile(previous, target, mode);
    return Fail(Error::Attach("启动新版失败，已恢复旧程序：" + started.error().message(), started.error()));
  }
  return *started;
}

}  // namespace qv::updater
