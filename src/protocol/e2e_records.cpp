/*
 * Turns each payload into a numbered AES-256-GCM record and back, one direction per object. A
 * RecordSealer and a RecordOpener each own an internal::Aead whose OpenSSL context is keyed once
 * when it is built; each record only supplies a nonce derived from its own sequence number. The
 * sealer numbers records from 0 in the order Seal is called. The opener takes them only in that
 * order, moves its count only for a record that authenticates and has a known kind, and refuses
 * everything after its first failure.
 */
#include "protocol/e2e_records.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qv::protocol::e2e {
namespace {

constexpr std::size_t kSequenceSize = 8;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
static_assert(kRecordOverhead == kSequenceSize + 1 + kTagSize);

// Writes n big-endian into the first eight bytes: 0x0102 becomes six zero bytes, then 01, 02.
void PutSequence(uint8_t* out, uint64_t n) {
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<uint8_t>(n);
}

uint64_t GetSequence(const uint8_t* in) {
  uint64_t n = 0;
  for (std::size_t i = 0; i < kSequenceSize; ++i) n = (n << 8) | in[i];
  return n;
}

// The 12-byte GCM nonce is four zero bytes, then the record's eight sequence bytes, so record 1
// under a key uses eleven zero bytes and then 01.
std::array<uint8_t, kNonceSize> NonceFor(const uint8_t* sequence) {
  std::array<uint8_t, kNonceSize> nonce{};
  std::copy_n(sequence, kSequenceSize, nonce.end() - kSequenceSize);
  return nonce;
}

EVP_CIPHER_CTX* Ctx(const internal::Aead& aead) { return static_cast<EVP_CIPHER_CTX*>(aead.context()); }

}  // namespace

RecordKey::RecordKey(std::span<const uint8_t, kRecordKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

RecordKey::~RecordKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

namespace internal {

// The direction is fixed here and the key is set once; a record later supplies only its nonce.
// That is why the key goes in with -1, which keeps the encrypt or decrypt mode already chosen.
Aead::Aead(const RecordKey& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // Only allocation can fail here, and a process out of memory cannot go on.
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes().data(), nullptr, -1) != 1) {
    std::abort();
  }
}

// Freeing the context also wipes the key schedule it holds.
Aead::~Aead() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }
Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
// Swapping hands this object's old context to other, whose destructor then frees it.
Aead& Aead::operator=(Aead&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

}  // namespace internal

Bytes RecordSealer::Seal(PayloadKind kind, std::span<const uint8_t> payload) {
  EVP_CIPHER_CTX* ctx = Ctx(aead_);
  // For a 100-byte payload this is 125 bytes: 8 of sequence, 100 of payload, 1 kind byte and the
  // 16-byte tag.
  Bytes record(kRecordOverhead + payload.size());
  // The record takes the current count and the count moves on, so one sealer never repeats a
  // sequence and so never repeats a nonce under its key.
  PutSequence(record.data(), next_++);
  // The payload and then the kind byte are encrypted in place after the
  // sequence (the kind last, so the receiver drops it without moving the
  // payload).
  uint8_t* body = record.data() + kSequenceSize;
  std::copy(payload.begin(), payload.end(), body);
  body[payload.size()] = static_cast<uint8_t>(kind);
  const int body_size = static_cast<int>(payload.size() + 1);
  const auto nonce = NonceFor(record.data());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, record.data(), kSequenceSize) != 1 ||
      EVP_EncryptUpdate(ctx, body, &n, body, body_size) != 1 || EVP_EncryptFinal_ex(ctx, body + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + body_size) != 1) {
    std::abort();  // cannot fail with a valid key and nonce
  }
  return record;
}

Result<Payload> RecordOpener::Open(std::span<const uint8_t> record) {
  if (failed_) return Fail("e2e record refused: the channel already failed");
  auto fail = [this](std::string text) {
    failed_ = true;
    return Fail(std::move(text));
  };
  if (record.size() < kRecordOverhead) {
    return fail(fmt::format("e2e record truncated: {} bytes, at least {} needed", record.size(), kRecordOverhead));
  }
  const uint64_t sequence = GetSequence(record.data());
  // This is checked before decrypting, so a duplicate or skipped record is refused without running
  // the cipher, and the error names both numbers.
  if (sequence != next_) {
    return fail(fmt::format("e2e record {} arrived where {} was expected (replayed, reordered or dropped)",
                            sequence, next_));
  }
  EVP_CIPHER_CTX* ctx = Ctx(aead_);
  const auto nonce = NonceFor(record.data());
  // The sealed part still ends with the kind byte: for a 125-byte record it is 101 bytes, and the
  // tag is the last 16.
  const auto sealed = record.subspan(kSequenceSize, record.size() - kSequenceSize - kTagSize);
  const auto tag = record.last<kTagSize>();
  Bytes plain(sealed.size());
  int n = 0;
  const bool authentic =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, record.data(), kSequenceSize) == 1 &&
      EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  if (!authentic) {
    return fail(fmt::format("e2e record {} failed authentication (altered or under another key)", sequence));
  }
  const uint8_t kind = plain.back();
  if (kind != static_cast<uint8_t>(PayloadKind::kText) && kind != static_cast<uint8_t>(PayloadKind::kBinary)) {
    return fail(fmt::format("e2e record {} has an unknown payload kind {}", sequence, kind));
  }
  // The count moves only here, after authentication and the kind check. The kind byte is then
  // dropped from the end, which leaves the 100 payload bytes of the example.
  ++next_;
  plain.pop_back();
  return Payload{static_cast<PayloadKind>(kind), std::move(plain)};
}

}  // namespace qv::protocol::e2e
