// Start at logon through an XDG autostart entry: a desktop entry whose Exec
// runs this executable with no arguments, so logon starts a normal launch.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "localconfig/paths.h"
#include "localconfig/autostart.h"

namespace qv::localconfig {
namespace {

constexpr const char* kEntryName = "quvela.desktop";
constexpr size_t kMaxEntryBytes = 64 * 1024;

Result<std::string> EntryPath() {
  auto dir = AutostartDir();
  if (!dir) return Fail(dir.error());
  return (std::filesystem::path(*dir) / kEntryName).string();
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("executable path: " + ec.message());
  return p.string();
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Inside quotes the desktop-entry rules escape `, $ and \ with a backslash;
// the value's own escaping then doubles every backslash; "%" would start a
// field code and is written "%%". A quote, a control character or bytes that
// are not UTF-8 cannot be carried safely.
Result<std::string> ExecArgument(const std::string& path) {
  for (unsigned char c : path) {
    if (c == '"' || c < 0x20 || c == 0x7F) return Fail("invalid executable path");
  }
  if (!ValidUtf8(path)) return Fail("invalid executable path");
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

namespace {

// The Exec value of the [Desktop Entry] group, or empty.
std::string ReadExec(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.rfind("Exec", 0) != 0) continue;
    std::string_view rest = std::string_view(line).substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  return {};
}

}  // namespace

bool Autostart() {
  auto path = EntryPath();
  if (!path) return false;
  auto text = ReadFileLimited(*path, kMaxEntryBytes);
  return text && !ReadExec(*text).empty();
}

Result<void> SetAutostart(bool on) {
  auto path = EntryPath();
  if (!path) return Fail(path.error());
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Wrapf(Error::New(std::strerror(errno)), "remove {}", *path));
    }
    return {};
  }
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  auto exec = ExecArgument(*exe);
  if (!exec) return Fail(exec.error());
  if (auto r = MakeDirs(std::filesystem::path(*path).parent_path().string()); !r) return Fail(r.error());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=quvela\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(*path, entry, ".quvela-", ".tmp", 0644);
}

}  // namespace qv::localconfig
