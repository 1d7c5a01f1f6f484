// The executable checks on files the tests make: prefixes and edits of a
// program with this test's own ELF headers, and a small PE image.
#include "updater/executable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/file.h"
#include "support/program_images.h"
#include "support/temp_dir.h"

namespace qv::updater {
namespace {

using protocol::Os;

// Writers for little-endian fields of 2, 4 and 8 bytes at a byte offset, the byte order of both
// ELF on x86-64 and PE.
void Put16(std::string& s, size_t at, uint16_t v) { test::PutLittleEndian(s, at, v, 2); }
void Put32(std::string& s, size_t at, uint32_t v) { test::PutLittleEndian(s, at, v, 4); }
void Put64(std::string& s, size_t at, uint64_t v) { test::PutLittleEndian(s, at, v, 8); }
// Reads a little-endian 16-bit field: the bytes 0x34, 0x12 give 0x1234.
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Offsets of the PE image test::WindowsProgram makes.
constexpr size_t kPeAt = test::kPeHeaderAt, kOptionalAt = test::kPeOptionalAt, kSectionsAt = test::kPeSectionsAt;

// Takes the COFF machine value and the optional header's subsystem; the tables use 0x14C and
// 0x8664 as 386 and amd64, and 2 and 3 as GUI and console.
std::string MakePe(uint16_t machine, uint16_t subsystem) { return test::WindowsProgram(machine, subsystem); }

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This test's own program: a real x86-64 ELF executable. Its headers and
    // program headers are all the check reads.
    elf_ = test::LinuxProgram(16384, 0);
    uint64_t phoff = 0;
    // e_phoff is at offset 32 of the ELF64 header; memcpy reads it in host order, which is
    // little-endian on x86-64.
    std::memcpy(&phoff, &elf_[32], sizeof phoff);
    // The program header table ends at e_phoff plus e_phnum (offset 56) times e_phentsize (offset
    // 54). For example, 64 plus 13 entries of 56 bytes ends at 792.
    headers_end_ = phoff + uint64_t{Get16(elf_, 56)} * Get16(elf_, 54);
    // The image runs at least 4096 bytes past its headers, so cuts and edits inside the headers
    // never reach its end.
    ASSERT_LT(headers_end_ + 4096, elf_.size());
  }

  // The result of the check of a file holding `content`.
  std::string Check(const std::string& content, Os os) {
    const std::string path = dir_ / "candidate";
    // Each check rewrites the same candidate path, so every case reads only its own content.
    EXPECT_TRUE(WriteFileAtomic(path, content, ".t-", ".tmp"));
    auto r = VerifyExecutable(path, os);
    return r ? "ok" : r.error().message();
  }

  test::TempDir dir_;
  std::string elf_;
  size_t headers_end_ = 0;
};

TEST_F(ExecutableTest, ElfOfThisMachineIsAccepted) {
  // /proc/self/exe is the running test binary, a real program of this machine.
  EXPECT_TRUE(VerifyExecutable("/proc/self/exe", Os::kLinux));
  EXPECT_EQ(Check(elf_, Os::kLinux), "ok");
  // Exactly up to the end of the program headers is enough.
  EXPECT_EQ(Check(elf_.substr(0, headers_end_), Os::kLinux), "ok");
}

TEST_F(ExecutableTest, ElfCutAtEveryHeaderBoundaryIsRefused) {
  // Cuts at and around ELF64 header fields: the 4-byte magic, e_ident's end at 16, e_type,
  // e_machine, e_version, e_phoff at 32, 40, 52, e_phnum at 56 and the header's end at 64. Others
  // fall one byte short of the first 56-byte program header, drop the last program header, or stop
  // one byte before the headers' end.
  const size_t cuts[] = {0,
                         1,
                         3,
                         4,
                         5,
                         16,
                         17,
                         18,
                         19,
                         20,
                         24,
                         32,
                         40,
                         52,
                         56,
                         58,
                         63,
                         64,
                         65,
                         64 + 55,
                         headers_end_ - 56,
                         headers_end_ - 1};
  for (size_t cut : cuts) EXPECT_EQ(Check(elf_.substr(0, cut), Os::kLinux), kErrNotLinuxProgram.message()) << cut;
}

TEST_F(ExecutableTest, ElfEditsAreRefusedWithTheirText) {
  // The edits touch EI_CLASS (4), EI_VERSION (6), e_type (16), e_machine (18), e_phoff (32),
  // e_phentsize (54) and e_phnum (56). Type 1 is a relocatable object and 4 a core file.
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    Error error;
  } cases[] = {
      {"magic", [](std::string& e) { e[1] = 'X'; }, kErrNotLinuxProgram},
      {"version", [](std::string& e) { e[6] = 2; }, kErrNotLinuxProgram},
      {"relocatable object", [](std::string& e) { Put16(e, 16, 1); }, kErrNotLinuxProgram},
      {"core dump", [](std::string& e) { Put16(e, 16, 4); }, kErrNotLinuxProgram},
      {"i386 machine", [](std::string& e) { Put16(e, 18, 3); }, kErrWrongArchitecture},
      {"arm64 machine", [](std::string& e) { Put16(e, 18, 183); }, kErrWrongArchitecture},
      {"32-bit class", [](std::string& e) { e[4] = 1; }, kErrWrongArchitecture},
      {"no program headers", [](std::string& e) { Put16(e, 56, 0); }, kErrNotLinuxProgram},
      {"program headers past the end", [](std::string& e) { Put64(e, 32, e.size() - 8); }, kErrNotLinuxProgram},
      {"program header offset wraps", [](std::string& e) { Put64(e, 32, ~uint64_t{0} - 16); }, kErrNotLinuxProgram},
      {"too many program headers", [](std::string& e) { Put16(e, 56, 0xFFFF); }, kErrNotLinuxProgram},
      {"odd program header size", [](std::string& e) { Put16(e, 54, 32); }, kErrNotLinuxProgram},
      {"nothing to load",
       [this](std::string& e) {
         uint64_t phoff = 0;
         std::memcpy(&phoff, &e[32], sizeof phoff);
         // p_type is the first 4-byte field of each 56-byte entry, so after this loop no entry is
         // loadable.
         for (uint64_t at = phoff; at < headers_end_; at += 56) Put32(e, at, 4);  // PT_NOTE
       },
       kErrNotLinuxProgram},
  };
  for (const auto& c : cases) {
    // Each edit works on a fresh copy, so the cases do not affect one another.
    std::string edited = elf_;
    c.edit(edited);
    EXPECT_EQ(Check(edited, Os::kLinux), c.error.message()) << c.name;
  }
  // Each format is refused by the other platform's check.
  EXPECT_EQ(Check(elf_, Os::kWindows), kErrNotWindowsProgram.message());
  // The same 386 GUI image that Windows accepts is refused by the Linux check.
  EXPECT_EQ(Check(MakePe(0x14C, 2), Os::kLinux), kErrNotLinuxProgram.message());
  EXPECT_FALSE(VerifyExecutable(dir_ / "missing", Os::kLinux));
}

TEST_F(ExecutableTest, PeImagesAreCheckedForMachineAndSubsystem) {
  struct Case {
    std::string name;
    std::string image;
    std::string want;
  } cases[] = {
      {"386 GUI", MakePe(0x14C, 2), "ok"},
      {"amd64", MakePe(0x8664, 2), kErrWrongArchitecture.message()},
      {"console", MakePe(0x14C, 3), kErrNotGuiClient.message()},
      {"amd64 console", MakePe(0x8664, 3), kErrWrongArchitecture.message()},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.image, Os::kWindows), c.want) << c.name;

  const std::string good = MakePe(0x14C, 2);
  // Cuts around e_lfanew at 0x3C, the DOS header's end at 0x40 and the 4-byte PE signature. They
  // also cut inside the 20-byte COFF header and inside the optional header, where +69 stops one
  // byte short of the 2-byte subsystem at offset 68. The last cut stops one byte short of a
  // 40-byte section header.
  const size_t cuts[] = {0,
                         1,
                         2,
                         0x3C,
                         0x3F,
                         0x40,
                         kPeAt,
                         kPeAt + 3,
                         kPeAt + 4,
                         kPeAt + 23,
                         kOptionalAt,
                         kOptionalAt + 1,
                         kOptionalAt + 69,
                         kSectionsAt,
                         kSectionsAt + 39};
  for (size_t cut : cuts) EXPECT_EQ(Check(good.substr(0, cut), Os::kWindows), kErrNotWindowsProgram.message()) << cut;
  // Exactly one full section header after the optional header is enough.
  EXPECT_EQ(Check(good.substr(0, kSectionsAt + 40), Os::kWindows), "ok");

  // The edits set e_lfanew at 0x3C, NumberOfSections at kPeAt + 6 and SizeOfOptionalHeader at
  // kPeAt + 20. Setting the size to 68 leaves no room for the subsystem field.
  struct Edit {
    std::string name;
    std::function<void(std::string&)> edit;
  } edits[] = {
      {"no MZ", [](std::string& p) { p[0] = 'N'; }},
      {"PE header beyond the end", [](std::string& p) { Put32(p, 0x3C, 0xFFFFFFF0); }},
      {"PE header at the very end", [](std::string& p) { Put32(p, 0x3C, static_cast<uint32_t>(p.size() - 4)); }},
      {"no PE signature", [](std::string& p) { p[kPeAt + 1] = 'X'; }},
      {"optional header too short for the subsystem", [](std::string& p) { Put16(p, kPeAt + 20, 68); }},
      {"unknown optional magic", [](std::string& p) { Put16(p, kOptionalAt, 0x107); }},
      {"sections past the end", [](std::string& p) { Put16(p, kPeAt + 6, 100); }},
      {"optional header past the end", [](std::string& p) { Put16(p, kPeAt + 20, 0xFFFF); }},
  };
  for (const auto& e : edits) {
    // Each edit works on a fresh copy of the good image.
    std::string edited = good;
    e.edit(edited);
    EXPECT_EQ(Check(edited, Os::kWindows), kErrNotWindowsProgram.message()) << e.name;
  }
  std::string pe32plus = good;
  // 0x20B is the PE32+ optional header magic; the subsystem sits at the same offset, so with the
  // 386 machine unchanged the check still passes.
  Put16(pe32plus, kOptionalAt, 0x20B);
  EXPECT_EQ(Check(pe32plus, Os::kWindows), "ok");
}

}  // namespace
}  // namespace qv::updater
