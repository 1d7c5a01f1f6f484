/*
 * POSIX file helpers that report failures as wrapped Error values, with ENOENT mapped to
 * kErrNotExist. Atomic writes go through a temporary file with a random name in the target's own
 * folder: it is created exclusively, given an exact mode, written, fsynced and closed, then
 * renamed over the target or hard-linked to a new name, after which the folder is fsynced. Reads
 * and copies stream 64 KiB buffers, retry on EINTR, and use an Fd guard so early returns close
 * descriptors.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace qv {
namespace {

Error SysError(std::string_view what, int err) {
  // Mapping ENOENT to the sentinel lets callers test Is(kErrNotExist) whatever path prefix was
  // added.
  if (err == ENOENT) return Error::Wrap(what, kErrNotExist);
  return Error::Wrap(what, Error::New(std::strerror(err)));
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // write() may take only part of the data or be interrupted; the loop resumes where it stopped.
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
    // For "/a/b" the root "/" is skipped, then "/a" and "/a/b" are made with mode 0700;
    // directories already there keep their mode.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + partial.string(), errno));
  }
  struct stat st{};
  // EEXIST also comes back when the name is a file, so this stat confirms a directory.
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                unsigned mode) {
  TempFile temp;
  for (int attempt = 0; attempt < 100 && temp.fd < 0; ++attempt) {
    auto random = RandomBytes(8);
    if (!random) return Fail(random.error());
    temp.path =
        (std::filesystem::path(dir) / (std::string(prefix) + HexEncode(*random) + std::string(suffix))).string();
    // O_EXCL never opens an existing file; a name clash just retries, up to 100 times.
    temp.fd = ::open(temp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (temp.fd < 0 && errno != EEXIST) return Fail(SysError("create temporary file in " + dir, errno));
  }
  if (temp.fd < 0) return Fail("create temporary file in " + dir + ": no unique name");
  // open() applies the umask; set the mode exactly.
  if (::fchmod(temp.fd, mode) != 0) {
    Error e = SysError("chmod " + temp.path, errno);
    ::close(temp.fd);
    ::unlink(temp.path.c_str());
    return Fail(std::move(e));
  }
  return temp;
}

namespace {

// Writes `data` to a new temporary file named temp_prefix + random +
// temp_suffix in the folder of `path`, with exactly `mode`, flushed to disk;
// returns its name. On failure nothing is left behind.
Result<std::string> WriteTemporary(const std::filesystem::path& dir, std::string_view data,
                                   std::string_view temp_prefix, std::string_view temp_suffix, unsigned mode) {
  auto temp = CreateTempFile(dir.string(), temp_prefix, temp_suffix, mode);
  if (!temp) return Fail(temp.error());
  int fd = temp->fd;
  // Closes the descriptor if still open and removes the temporary file before returning the error.
  auto fail = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->path.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(fd, data); !r) return fail(Error::Wrap(temp->path, r.error()));
  // Flushing before the rename or link keeps a crash afterwards from leaving the final name on
  // unwritten data.
  if (::fsync(fd) != 0) return fail(SysError("sync " + temp->path, errno));
  int rc = ::close(fd);
  // Marked closed before the result is checked, so the failure path does not close it a second
  // time.
  fd = -1;
  if (rc != 0) return fail(SysError("close " + temp->path, errno));
  return temp->path;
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
  // A bare file name gives ".", keeping the temporary in the same folder, and so on the same file
  // system, that rename and link need.
  return dir.empty() ? "." : dir;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, unsigned mode) {
  const auto dir = DirOf(path);
  auto temp = WriteTemporary(dir, data, temp_prefix, temp_suffix, mode);
  if (!temp) return Fail(temp.error());
  // rename replaces an existing target in one step; on failure the temporary is removed and the
  // target left as it was.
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
  // errno is saved before unlink can overwrite it; the temporary name goes either way, and after a
  // link the data stays under path.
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
    // The check follows each chunk, so a file of exactly limit bytes passes, while a larger one
    // fails after reading at most limit plus one buffer.
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Error::Wrap(path, kErrFileTooLarge));
    }
  }
  ::close(fd);
  return out;
}

namespace {

// Closes a descriptor when it goes out of scope, unless released first.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor back and disarms the guard, so the caller can close it and check the
  // result.
  int Release() { return std::exchange(fd, -1); }
};

// Reads into `buf`, retrying after signals; 0 at the end of the file.
Result<size_t> ReadSome(int fd, std::span<char> buf, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read " + path, errno));
  }
}

}  // namespace

Result<void> CopyFile(const std::string& source, const std::string& destination, unsigned mode) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(SysError("open " + source, errno));
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (out.fd < 0) return Fail(SysError("create " + destination, errno));
  // open() applies the umask and keeps the mode of a file that existed.
  if (::fchmod(out.fd, mode) != 0) return Fail(SysError("chmod " + destination, errno));
  std::vector<char> buf(65536);
  for (;;) {
    auto n = ReadSome(in.fd, buf, source);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto r = WriteAll(out.fd, {buf.data(), *n}); !r) return Fail(Error::Wrap(destination, r.error()));
  }
  if (::fsync(out.fd) != 0) return Fail(SysError("sync " + destination, errno));
  // Released from the guard so a close failure is returned rather than ignored.
  if (::close(out.Release()) != 0) return Fail(SysError("close " + destination, errno));
  return {};
}

Result<FileDigest> HashFile(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(SysError("open " + path, errno));
  Sha256Hasher hasher;
  FileDigest digest;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = ReadSome(in.fd, buf, path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hasher.Update(AsBytes({buf.data(), *n}));
    // The size is the total of bytes read, counted alongside the digest.
    digest.size += static_cast<int64_t>(*n);
  }
  // The digest is stored as lowercase hex.
  digest.sha256 = HexEncode(hasher.Finish());
  return digest;
}

}  // namespace qv
