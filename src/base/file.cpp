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

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, unsigned mode) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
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

  auto fail = [&](Error e) -> Result<void> {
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
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SysError("rename " + temp + " " + path, errno));
  // Make the rename itself durable; a failure here leaves the new file in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
