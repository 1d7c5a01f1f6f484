#include "protocol/e2e_records.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace qv::protocol::e2e {
namespace {

constexpr std::size_t kSequenceSize = 8;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kRecordOverhead == kSequenceSize + 1 + kTagSize);

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void PutSequence(uint8_t* out, uint64_t n) {
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<uint8_t>(n);
}

uint64_t GetSequence(const uint8_t* in) {
  uint64_t n = 0;
  for (std::size_t i = 0; i < kSequenceSize; ++i) n = (n << 8) | in[i];
  return n;
}

// The nonce is the sequence, right-aligned in 24 bytes: unique per key
// because each direction has its own key and never reuses a number.
std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> NonceFor(const uint8_t* sequence) {
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  std::copy_n(sequence, kSequenceSize, nonce.end() - kSequenceSize);
  return nonce;
}

}  // namespace

RecordKey::RecordKey(std::span<const uint8_t, kRecordKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

RecordKey::~RecordKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Bytes RecordSealer::Seal(PayloadKind kind, std::span<const uint8_t> payload) {
  EnsureSodium();
  Bytes record(kRecordOverhead + payload.size());
  PutSequence(record.data(), next_++);
  // The payload and then the kind byte are encrypted in place after the
  // sequence (the kind last, so the receiver drops it without moving the
  // payload).
  uint8_t* body = record.data() + kSequenceSize;
  std::copy(payload.begin(), payload.end(), body);
  body[payload.size()] = static_cast<uint8_t>(kind);
  const auto nonce = NonceFor(record.data());
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(body, &sealed_size, body, 1 + payload.size(), record.data(),
                                             kSequenceSize, nullptr, nonce.data(), key_.bytes().data());
  return record;
}

Result<Payload> RecordOpener::Open(std::span<const uint8_t> record) {
  EnsureSodium();
  if (failed_) return Fail("e2e record refused: the channel already failed");
  auto fail = [this](std::string text) {
    failed_ = true;
    return Fail(std::move(text));
  };
  if (record.size() < kRecordOverhead) {
    return fail(fmt::format("e2e record truncated: {} bytes, at least {} needed", record.size(), kRecordOverhead));
  }
  const uint64_t sequence = GetSequence(record.data());
  if (sequence != next_) {
    return fail(fmt::format("e2e record {} arrived where {} was expected (replayed, reordered or dropped)",
                            sequence, next_));
  }
  const auto nonce = NonceFor(record.data());
  const auto sealed = record.subspan(kSequenceSize);
  Bytes plain(sealed.size() - kTagSize);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed.data(), sealed.size(),
                                                 record.data(), kSequenceSize, nonce.data(),
                                                 key_.bytes().data()) != 0) {
    return fail(fmt::format("e2e record {} failed authentication (altered or under another key)", sequence));
  }
  const uint8_t kind = plain.back();
  if (kind != static_cast<uint8_t>(PayloadKind::kText) && kind != static_cast<uint8_t>(PayloadKind::kBinary)) {
    return fail(fmt::format("e2e record {} has an unknown payload kind {}", sequence, kind));
  }
  ++next_;
  plain.pop_back();
  return Payload{static_cast<PayloadKind>(kind), std::move(plain)};
}

}  // namespace qv::protocol::e2e
