/*
 * Builds release-shaped executables in memory. The Linux image copies the head of the running test
 * binary and pads it with seeded filler. The PE image writes its header fields little-endian at
 * fixed offsets into a zeroed 1 KiB buffer.
 */
#include "support/program_images.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qv::test {
namespace {

uint16_t Get16(const std::string& s, std::size_t at) {
  // Little-endian: the byte at `at` is the low half and the byte at at + 1 the high half.
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

}  // namespace

void PutLittleEndian(std::string& s, std::size_t at, uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string LinuxProgram(std::size_t size, int seed) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string self(65536, '\0');
  in.read(self.data(), static_cast<std::streamsize>(self.size()));
  uint64_t phoff = 0;
  std::memcpy(&phoff, &self[32], sizeof phoff);
  // The copied head ends where the program header table ends: its offset, read from the ELF
  // header, plus entry count times entry size.
  const uint64_t headers_end = phoff + uint64_t{Get16(self, 56)} * Get16(self, 54);
  if (in.gcount() < static_cast<std::streamsize>(headers_end) || headers_end > size)
    throw std::logic_error("LinuxProgram: size below this program's headers");
  std::string program = self.substr(0, headers_end);
  // Filler byte i is (i * 31 + seed) % 256, so with seed 7 byte 100 is 35, and another seed gives
  // other content of the same size.
  for (std::size_t i = program.size(); i < size; ++i) program.push_back(static_cast<char>((i * 31 + seed) % 256));
  return program;
}

std::string WindowsProgram(uint16_t machine, uint16_t subsystem) {
  std::string pe(1024, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  PutLittleEndian(pe, 0x3C, kPeHeaderAt, 4);
  std::memcpy(&pe[kPeHeaderAt], "PE\0\0", 4);
  PutLittleEndian(pe, kPeHeaderAt + 4, machine, 2);
  PutLittleEndian(pe, kPeHeaderAt + 6, 1, 2);  // sections
  PutLittleEndian(pe, kPeHeaderAt + 20, kPeOptionalSize, 2);
  PutLittleEndian(pe, kPeHeaderAt + 22, 0x0102, 2);  // executable, 32-bit
  PutLittleEndian(pe, kPeOptionalAt, 0x10B, 2);
  PutLittleEndian(pe, kPeOptionalAt + 68, subsystem, 2);
  std::memcpy(&pe[kPeSectionsAt], ".text", 5);
  return pe;
}

}  // namespace qv::test
