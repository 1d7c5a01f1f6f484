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
//   sequence (8 bytes, big-endian) | XChaCha20-Poly1305 ciphertext | tag (16)
// with the sequence as associated data and in the nonce. The plaintext is the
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

class RecordSealer {
 public:
  explicit RecordSealer(RecordKey key) : key_(std::move(key)) {}
  Bytes Seal(PayloadKind kind, std::span<const uint8_t> payload);
  Bytes Seal(std::string_view text) { return Seal(PayloadKind::kText, AsBytes(text)); }

 private:
  RecordKey key_;
  uint64_t next_ = 0;
};

class RecordOpener {
 public:
  explicit RecordOpener(RecordKey key) : key_(std::move(key)) {}
  // Errors say what was wrong (too short, out of order, failed
  // authentication); after one, the session must end: later records are
  // refused as well.
  Result<Payload> Open(std::span<const uint8_t> record);

 private:
  RecordKey key_;
  uint64_t next_ = 0;
  bool failed_ = false;
};

}  // namespace qv::protocol::e2e
