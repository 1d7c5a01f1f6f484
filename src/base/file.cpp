#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"

namespace qv {
namespace {

Error SysError(std::string_view what, int err) {
  if (err == ENOENT) return Error::Wrap(what, kErrNotExist);
  return Error::Wrap(what, Error::New(std::strerror(err)));
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> MakeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + partial.string(), errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

namespace {

// Writes `data` to a new temporary file named temp_prefix + random +
// temp_suffix in the folder of `path`, with exactly `mode`, flushed to disk;
// returns its name. On failure nothing is left behind.
Result<std::string> WriteTemporary(const std::filesystem::path& dir, std::string_view data,
                                   std::string_view temp_prefix, std::string_view temp_suffix, unsigned mode) {
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto random = RandomBytes(8);
    if (!random) return Fail(random.error());
    temp = (dir / (std::string(temp_prefix) + HexEncode(*random) + std::string(temp_suffix))).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(SysError("create temporary file in " + dir.string(), errno));
  }
  if (fd < 0) return Fail("create temporary file in " + dir.string() + ": no unique name");

  auto fail = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  // open() applies the umask; set the mode exactly.
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod " + temp, errno));
  if (auto r = WriteAll(fd, data); !r) return fail(Error::Wrap(temp, r.error()));
  if (::fsync(fd) != 0) return fail(SysError("sync " + temp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(SysError("close " + temp, errno));
  return temp;
}

// Makes a rename or link in `dir` durable; a failure here leaves the new file in place.
void SyncDir(const std::filesystem::path& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::filesystem::path DirOf(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? "." : dir;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, unsigned mode) {
  const auto dir = DirOf(path);
  auto temp = WriteTemporary(dir, data, temp_prefix, temp_suffix, mode);
  if (!temp) return Fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error e = SysError("rename " + *temp + " " + path, errno);
    ::unlink(temp->c_str());
    return Fail(std::move(e));
  }
  SyncDir(dir);
  return {};
}

Result<void> CreateFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                              std::string_view temp_suffix, unsigned mode) {
  const auto dir = DirOf(path);
  auto temp = WriteTemporary(dir, data, temp_prefix, temp_suffix, mode);
  if (!temp) return Fail(temp.error());
  // link() refuses an existing name, unlike rename().
  int rc = ::link(temp->c_str(), path.c_str());
  int err = errno;
  ::unlink(temp->c_str());
  if (rc != 0) return Fail(err == EEXIST ? Error::Wrap(path, kErrExists) : SysError("link " + path, err));
  SyncDir(dir);
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Error::Wrap(path, kErrFileTooLarge));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace qv
