#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "protocol/release_manifest.h"

namespace qv::updater {

inline const Error kErrInvalidTarget = Error::Sentinel("更新目标无效");
inline const Error kErrStillRunning = Error::Sentinel("请先退出原客户端后重试更新");

// The installer's command line after the program: the target, the process
// to wait for and the expected digest.
inline constexpr const char* kApplyFlag = "-apply-update";
inline constexpr const char* kWaitPidFlag = "-wait-pid";
inline constexpr const char* kDigestFlag = "-update-sha256";

struct InstallOptions {
  protocol::Platform platform = protocol::Platform::Current();
  // The installer's own file; empty means the running executable.
  std::string self;
  // How long the old process may take to end.
  std::chrono::milliseconds wait = std::chrono::seconds(30);
};

// Checks the downloaded file (digest, executable format) and starts it as
// the installer of `target`, waiting for process `pid` to end; does not
// wait for it. Returns the installer's process ID.
Result<int> LaunchInstaller(const std::string& downloaded, const std::string& target, const std::string& sha256,
                            int pid, const InstallOptions& options = {});

// Runs inside the installer: waits for `pid` to end, keeps the old `target`
// as target + ".previous", puts a verified copy of the installer in its
// place and starts it from its own folder; if that start fails, the old
// program is copied back. Returns the new version's process ID.
Result<int> Apply(const std::string& target, const std::string& sha256, int pid, const InstallOptions& options = {});

// Whether `target` (already absolute) may be replaced by the installer at
// `self` under the platform's rules: on Windows an ".exe" (any case) other
// than the installer, compared ignoring case; on Linux an absolute path to
// a regular file other than the installer.
Result<void> CheckTarget(const std::string& target, const std::string& self, protocol::Os os);

}  // namespace qv::updater
