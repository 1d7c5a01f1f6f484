#pragma once

#include <string>

#include "base/error.h"
#include "protocol/release_manifest.h"

namespace qv::updater {

inline const Error kErrNotWindowsProgram = Error::Sentinel("更新包不是有效 Windows 程序");
inline const Error kErrNotLinuxProgram = Error::Sentinel("更新包不是有效 Linux 程序");
inline const Error kErrWrongArchitecture = Error::Sentinel("更新包架构不匹配");
inline const Error kErrNotGuiClient = Error::Sentinel("更新包不是 GUI 客户端");

// Checks that the file at `path` is a program this platform's installer may
// start: for Windows a PE image for Intel 386 with the GUI subsystem, for
// Linux a 64-bit little-endian ELF executable for x86-64. The file is
// untrusted: every offset it gives is checked against its size.
Result<void> VerifyExecutable(const std::string& path, protocol::Os os);

}  // namespace qv::updater
