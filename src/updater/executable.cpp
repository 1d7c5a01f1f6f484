/*
 * Checks that an untrusted file has the headers of a runnable program. Every read goes through
 * FileView, which bounds it by the file size taken from fstat at open. VerifyExecutable opens the
 * file and hands it to CheckPe for Windows and to CheckElf for any other system. Each checker
 * reads fixed headers and then the offsets those headers give. Files that are malformed,
 * truncated, or point outside themselves get "not a program" errors, while well-formed files for
 * another machine get the architecture or subsystem errors.
 */
#include "updater/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qv::updater {
namespace {

// Reads of a file that may not lie beyond its end, whatever offsets its
// headers claim.
class FileView {
 public:
  explicit FileView(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    // size_ stays 0 for non-regular files or a failed fstat, so no read of one or more bytes can
    // succeed.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileView() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  bool ok() const { return fd_ >= 0; }
  int open_errno() const { return open_errno_; }

  // False when [offset, offset + n) is not wholly inside the file.
  bool Read(uint64_t offset, void* out, size_t n) const {
    // Compares n with the room left rather than computing offset + n, which could wrap. Example:
    // size 100, offset 96, n 8: 8 > 4, refused.
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop continues from where it stopped. A
      // return of 0 (the file ended early) fails.
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  // Members are initialised in declaration order, so this captures errno right after open in fd_'s
  // initialiser and before fstat runs. It only has meaning when ok() is false.
  int open_errno_ = errno;
  uint64_t size_ = 0;
};

// Assembles little-endian values byte by byte, whatever the host's order.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

Result<void> CheckPe(const FileView& file) {
  constexpr uint64_t kDosSize = 64, kLfanewAt = 0x3C, kFileHeaderSize = 20, kSectionSize = 40;
  constexpr uint16_t kMachine386 = 0x14C, kPe32 = 0x10B, kPe32Plus = 0x20B, kGui = 2;
  constexpr uint64_t kSubsystemAt = 68;
  std::array<uint8_t, kDosSize> dos{};
  if (!file.Read(0, dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') return Fail(kErrNotWindowsProgram);
  // Any offset is accepted here; the following Read refuses one outside the file.
  const uint64_t pe = U32(&dos[kLfanewAt]);
  std::array<uint8_t, 4 + kFileHeaderSize> head{};
  if (!file.Read(pe, head.data(), head.size()) || std::memcmp(head.data(), "PE\0\0", 4) != 0)
    return Fail(kErrNotWindowsProgram);
  const uint16_t machine = U16(&head[4]);
  const uint16_t sections = U16(&head[6]);
  const uint16_t optional_size = U16(&head[20]);
  const uint64_t optional = pe + head.size();
  std::array<uint8_t, 2> magic{};
  std::array<uint8_t, 2> subsystem{};
  uint8_t last = 0;
  // The optional header must hold the subsystem, and the section table
  // that follows it must lie inside the file.
  if (optional_size < kSubsystemAt + 2 || !file.Read(optional, magic.data(), 2) ||
      (U16(magic.data()) != kPe32 && U16(magic.data()) != kPe32Plus) ||
      !file.Read(optional + kSubsystemAt, subsystem.data(), 2) ||
      (sections > 0 && !file.Read(optional + optional_size + sections * kSectionSize - 1, &last, 1)))
    return Fail(kErrNotWindowsProgram);
  // Reached only when the structure is sound.
  if (machine != kMachine386) return Fail(kErrWrongArchitecture);
  if (U16(subsystem.data()) != kGui) return Fail(kErrNotGuiClient);
  return {};
}

Result<void> CheckElf(const FileView& file) {
  constexpr uint64_t kHeaderSize = 64, kProgramHeaderSize = 56;
  constexpr uint8_t kClass64 = 2, kLittleEndian = 1;
  constexpr uint16_t kExec = 2, kDyn = 3, kX86_64 = 62;
  constexpr uint32_t kLoad = 1;
  // Enough for any real program; 0xFFFF would mean the count lives elsewhere.
  constexpr uint16_t kMaxProgramHeaders = 4096;
  std::array<uint8_t, kHeaderSize> h{};
  // The fields up to e_machine sit at the same offsets in 32- and 64-bit files.
  if (!file.Read(0, h.data(), 20) ||
      std::memcmp(h.data(),
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      h[6] != 1 || (h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2))
    return Fail(kErrNotLinuxProgram);
  const bool little = h[5] == kLittleEndian;
  // Big-endian files are decoded too, so a valid big-endian program is reported as the wrong
  // architecture.
  const uint16_t type = little ? U16(&h[16]) : static_cast<uint16_t>(h[16] << 8 | h[17]);
  const uint16_t machine = little ? U16(&h[18]) : static_cast<uint16_t>(h[18] << 8 | h[19]);
  if (type != kExec && type != kDyn) return Fail(kErrNotLinuxProgram);
  if (h[4] != kClass64 || !little || machine != kX86_64) return Fail(kErrWrongArchitecture);

  if (!file.Read(0, h.data(), h.size())) return Fail(kErrNotLinuxProgram);
  const uint64_t phoff = U64(&h[32]);
  const uint16_t header_size = U16(&h[52]);
  const uint16_t ph_size = U16(&h[54]);
  const uint16_t ph_count = U16(&h[56]);
  // The sizes must match the 64-bit layout. A count of 0 is refused, and so is one above the
  // limit, which includes 0xFFFF.
  if (header_size != kHeaderSize || ph_size != kProgramHeaderSize || ph_count == 0 || ph_count > kMaxProgramHeaders)
    return Fail(kErrNotLinuxProgram);
  // A program has something to load; each entry is read within the file.
  bool loads = false;
  for (uint16_t i = 0; i < ph_count; ++i) {
    std::array<uint8_t, kProgramHeaderSize> ph{};
    // Refuses offsets where phoff plus the entry's position would wrap past 64 bits.
    if (phoff > UINT64_MAX - uint64_t{i} * ph_size || !file.Read(phoff + uint64_t{i} * ph_size, ph.data(), ph.size()))
      return Fail(kErrNotLinuxProgram);
    if (U32(ph.data()) == kLoad) loads = true;
  }
  if (!loads) return Fail(kErrNotLinuxProgram);
  return {};
}

}  // namespace

Result<void> VerifyExecutable(const std::string& path, protocol::Os os) {
  FileView file(path);
  if (!file.ok()) return Fail(Error::Format("open {}: {}", path, std::strerror(file.open_errno())));
  // Any system other than Windows is checked as ELF.
  return os == protocol::Os::kWindows ? CheckPe(file) : CheckElf(file);
}

}  // namespace qv::updater
