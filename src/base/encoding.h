#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Standard Base64 (A–Z a–z 0–9 + /) with "=" padding.
std::string Base64Encode(std::span<const uint8_t> data);
// Strict: the padded standard alphabet only, no whitespace.
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
Result<Bytes> HexDecode(std::string_view text);

// The URL- and file-safe Base64 alphabet (- and _ for + and /), unpadded.
std::string Base64UrlEncode(std::span<const uint8_t> data);

// The SHA-256 digest of `data` (32 bytes).
Bytes Sha256(std::span<const uint8_t> data);

// A SHA-256 digest of data that arrives in pieces, such as a file too large
// to hold in memory.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const uint8_t> data);
  // The digest of everything given so far (32 bytes); call once.
  Bytes Finish();

 private:
  struct Impl;
  Impl* impl_;
};

// Compares secrets in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Bytes from the operating system's cryptographically secure source.
Result<Bytes> RandomBytes(size_t n);
// `n` decimal digits from that source, every string equally likely.
Result<std::string> RandomDigits(size_t n);

}  // namespace qv
