#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Files that pass the checks a release executable must pass, for tests that
// publish, download or install releases without a real program of that size.
namespace qv::test {

// A Linux x86-64 program of `size` bytes: the ELF and program headers of the
// running test program, then bytes that depend on `seed`.
std::string LinuxProgram(std::size_t size, int seed);

// Writes the low `bytes` bytes of `value` into `s` at `at`, little-endian.
void PutLittleEndian(std::string& s, std::size_t at, uint64_t value, std::size_t bytes);

// Where WindowsProgram puts the PE header, the optional header and the
// section table.
inline constexpr std::size_t kPeHeaderAt = 0x80, kPeOptionalAt = kPeHeaderAt + 24, kPeOptionalSize = 224,
                             kPeSectionsAt = kPeOptionalAt + kPeOptionalSize;

// A PE32 image with one section, padded to 1 KiB; by default a GUI program
// for Intel 386, what the Windows release must be.
std::string WindowsProgram(uint16_t machine = 0x14C, uint16_t subsystem = 2);

}  // namespace qv::test
