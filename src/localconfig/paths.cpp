/*
 * Resolves the per-user folders from environment variables. ConfigHome takes LOCALAPPDATA whenever
 * it is non-empty, then falls back to the XDG rules, while DataDir and AutostartDir always follow
 * those XDG rules. All three fail only when every source is unusable and HOME is unset or empty.
 */
#include "localconfig/paths.h"

#include <cstdlib>
#include <filesystem>

namespace qv::localconfig {
namespace {

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An XDG variable counts only when it holds an absolute path.
Result<std::string> XdgOrHome(const char* var, const char* home_relative) {
  std::string v = Env(var);
  if (!v.empty() && v.front() == '/') return v;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(fmt::format("neither ${} nor $HOME is defined", var));
  return (std::filesystem::path(home) / home_relative).string();
}

}  // namespace

Result<std::string> ConfigHome() {
  // Unlike the XDG variables, LOCALAPPDATA is not checked for being absolute.
  if (std::string local = Env("LOCALAPPDATA"); !local.empty()) return local;
  return XdgOrHome("XDG_CONFIG_HOME", ".config");
}

Result<std::string> DataDir() {
  auto base = XdgOrHome("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return (std::filesystem::path(*base) / "quvela").string();
}

Result<std::string> AutostartDir() {
  auto base = XdgOrHome("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return (std::filesystem::path(*base) / "autostart").string();
}

}  // namespace qv::localconfig
