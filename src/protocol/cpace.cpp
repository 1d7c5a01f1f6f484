/*
 * Implements the CPace steps on ristretto255 through libsodium. Generator hashes the
 * length-prefixed password string, channel identifier and session ID to a group element. Each
 * party draws a scalar with RandomScalar, sends the result of Share, and combines its own scalar
 * with the peer's element in SharedSecret. InitiatorResponderIsk then hashes that secret together
 * with both parties' elements and associated data. Every entry point calls EnsureSodium first, and
 * intermediate hashes are wiped after use.
 */
#include "protocol/cpace.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace qv::protocol::cpace {
namespace {

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kDsiIsk = "CPaceRistretto255_ISK";
// SHA-512's input block: the generator string is padded towards it so that
// the password sits in the first block hashed.
constexpr std::size_t kHashBlockSize = 128;

void EnsureSodium() {
  // Thread-safe and idempotent; it only fails when no random source exists.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// Unsigned LEB128 uses seven bits per byte, with the high bit set while more bytes follow: 300
// becomes 0xAC 0x02. The do-while makes 0 encode as the single byte 0x00.
void AppendLeb128(Bytes& out, std::size_t n) {
  do {
    uint8_t byte = n & 0x7f;
    n >>= 7;
    if (n != 0) byte |= 0x80;
    out.push_back(byte);
  } while (n != 0);
}

std::size_t PrependedSize(std::size_t n) {
  Bytes length;
  AppendLeb128(length, n);
  return length.size() + n;
}

}  // namespace

Bytes LvCat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) {
    AppendLeb128(out, part.size());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Point Generator(std::span<const uint8_t> prs, std::span<const uint8_t> ci, std::span<const uint8_t> sid) {
  EnsureSodium();
  // The pad's own length byte is counted as well. With a 10-byte PRS, used is 11 + 18 = 29, so the
  // pad is 98 zeros behind a one-byte length, and DSI, PRS and pad fill exactly 128 bytes. From
  // used = 127 upwards no zeros are added.
  const std::size_t used = PrependedSize(prs.size()) + PrependedSize(kDsi.size());
  const Bytes zero_pad(used + 1 < kHashBlockSize ? kHashBlockSize - 1 - used : 0, 0);
  const Bytes text = LvCat({AsBytes(kDsi), prs, zero_pad, ci, sid});
  std::array<uint8_t, crypto_hash_sha512_BYTES> hash{};
  crypto_hash_sha512(hash.data(), text.data(), text.size());
  Point g{};
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  // The hash determines the generator, so it is wiped before returning.
  sodium_memzero(hash.data(), hash.size());
  return g;
}

Scalar RandomScalar() {
  EnsureSodium();
  Scalar y{};
  crypto_core_ristretto255_scalar_random(y.data());
  return y;
}

Result<Point> Share(const Scalar& y, const Point& g) {
  EnsureSodium();
  Point out{};
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) {
    return Fail("cpace: the share is the identity element");
  }
  return out;
}

Result<Point> SharedSecret(const Scalar& y, std::span<const uint8_t> peer_element) {
  EnsureSodium();
  // The size check runs first, so is_valid_point never reads past a short span.
  if (peer_element.size() != kPointSize || crypto_core_ristretto255_is_valid_point(peer_element.data()) != 1) {
    return Fail("cpace: the peer's element is not a valid ristretto255 point");
  }
  Point k{};
  if (crypto_scalarmult_ristretto255(k.data(), y.data(), peer_element.data()) != 0) {
    return Fail("cpace: the shared secret is the identity element");
  }
  return k;
}

Isk InitiatorResponderIsk(std::span<const uint8_t> sid, const Point& k, std::span<const uint8_t> ya,
                          std::span<const uint8_t> ad_a, std::span<const uint8_t> yb,
                          std::span<const uint8_t> ad_b) {
  EnsureSodium();
  // Because each transcript is itself an LvCat, the text is every part length-prefixed in turn:
  // DSI, sid, K, Ya, ADa, Yb, ADb.
  Bytes text = LvCat({AsBytes(kDsiIsk), sid, k});
  const Bytes transcript_a = LvCat({ya, ad_a});
  const Bytes transcript_b = LvCat({yb, ad_b});
  text.insert(text.end(), transcript_a.begin(), transcript_a.end());
  text.insert(text.end(), transcript_b.begin(), transcript_b.end());
  Isk isk{};
  crypto_hash_sha512(isk.data(), text.data(), text.size());
  // The text holds the shared secret K, so it is wiped.
  sodium_memzero(text.data(), text.size());
  return isk;
}

}  // namespace qv::protocol::cpace
