/*
 * Text encodings, digests and randomness over OpenSSL: Base64 in standard and URL-safe forms,
 * lowercase hex, SHA-256 whole or streamed through an EVP context held by Sha256Hasher,
 * size-checked constant-time comparison, and random bytes and digits from RAND_bytes.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qv {

std::string Base64Encode(std::span<const uint8_t> data) {
  // Four characters for each started group of three bytes, padding included: 5 bytes give
  // 4*((5+2)/3) = 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips surrounding blanks and keeps padding as zero bytes,
  // so check the form first and trim the padding after.
  auto bad = [] { return Fail("illegal base64 data"); };
  if (text.size() % 4 != 0) return bad();
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Every character before the trailing padding must be in the alphabet, so an '=' inside the text
  // or a third '=' is refused.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return bad();
  }
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" decodes to 3 bytes, and removing the one
  // pad leaves 2.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Either case is accepted: "0aF3" gives 0x0a, 0xf3.
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64UrlEncode(std::span<const uint8_t> data) {
  // Padding is stripped before the swap, so 5 bytes give 7 characters.
  std::string text = Base64Encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Bytes Sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256Hasher::Sha256Hasher() : impl_(new Impl) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256Hasher::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Bytes Sha256Hasher::Finish() {
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Strings of different sizes return false without comparing bytes.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  // For n of 0 an empty vector is returned without calling the random source.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail("random source failed");
  return out;
}

Result<std::string> RandomDigits(size_t n) {
  std::string out;
  while (out.size() < n) {
    // Asks for eight bytes more than the digits still needed, since some are rejected; the loop
    // draws again if too few pass.
    auto bytes = RandomBytes(n - out.size() + 8);
    if (!bytes) return Fail(bytes.error());
    // Bytes of 250 and above would favour the low digits.
    for (uint8_t b : *bytes) {
      // 250 is 25 times 10, so each digit comes from exactly 25 byte values.
      if (b < 250 && out.size() < n) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

}  // namespace qv
