#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

// The record layer of the end-to-end channel: after the handshake, every
// message between viewer and host (frames, acknowledgements, input, control,
// and whatever comes later) is one record, on the relay route and the direct
// route alike.
//
// A record is
//   sequence (8 bytes, big-endian) | AES-256-GCM ciphertext | tag (16)
// with the sequence as associated data and as the nonce (four zero bytes,
// then the sequence): unique per key, as each direction has its own key.
// AES-GCM rather than XChaCha20-Poly1305 because it is what both ends have
// fastest: OpenSSL opens a whole 1080p frame (330 KB) in about 110 µs here,
// libsodium's XChaCha20-Poly1305 took 330 µs, and browsers have AES-GCM
// natively in WebCrypto. The plaintext is the
// payload, then one byte saying whether it is text or binary. Each
// direction has its own key and counts from 0; a receiver takes only the
// next number, so a replayed, reordered, cut or altered record is an error
// that ends the session.
namespace qv::protocol::e2e {

inline constexpr std::size_t kRecordKeySize = 32;
inline constexpr std::size_t kRecordOverhead = 8 + 1 + 16;

// A key that wipes itself when it goes away.
class RecordKey {
 public:
  RecordKey() { bytes_.fill(0); }
  explicit RecordKey(std::span<const uint8_t, kRecordKeySize> bytes);
  RecordKey(const RecordKey&) = default;
  RecordKey& operator=(const RecordKey&) = default;
  ~RecordKey();
  std::span<const uint8_t, kRecordKeySize> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kRecordKeySize> bytes_;
};

enum class PayloadKind : uint8_t { kText = 1, kBinary = 2 };

struct Payload {
  PayloadKind kind = PayloadKind::kBinary;
  Bytes data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

namespace internal {
// The cipher, keyed once, for one direction.
class Aead {
 public:
  Aead(const RecordKey& key, bool encrypt);
  ~Aead();
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  void* context() const { return ctx_; }

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};
}  // namespace internal

// Seals one direction's records. Not thread-safe: whoever sends must seal and
// send under one lock, so that records go out in the order of their numbers.
class RecordSealer {
 public:
  explicit RecordSealer(const RecordKey& key) : aead_(key, true) {}
  Bytes Seal(PayloadKind kind, std::span<const uint8_t> payload);
  Bytes Seal(std::string_view text) { return Seal(PayloadKind::kText, AsBytes(text)); }

 private:
  internal::Aead aead_;
  uint64_t next_ = 0;
};

class RecordOpener {
 public:
  explicit RecordOpener(const RecordKey& key) : aead_(key, false) {}
  // Errors say what was wrong (too short, out of order, failed
  // authentication); after one, the session must end: later records are
  // refused as well.
  Result<Payload> Open(std::span<const uint8_t> record);

 private:
  internal::Aead aead_;
  uint64_t next_ = 0;
  bool failed_ = false;
};

}  // namespace qv::protocol::e2e
