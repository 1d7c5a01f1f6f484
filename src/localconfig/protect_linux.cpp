// Credentials are sealed with AES-256-GCM under a random key that lives in
// the user's private data folder (mode 0600), standing in for a per-user
// system keystore.
//
// Blob layout: "QVP1" | 12-byte nonce | ciphertext | 16-byte tag, where the
// format tag is also the authenticated additional data.

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/file.h"
#include "localconfig/paths.h"
#include "localconfig/protect.h"

namespace qv::localconfig {
namespace {

constexpr size_t kMaxPlain = 1 << 20;
constexpr std::string_view kFormatTag = "QVP1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Each blob is 4 + 12 + 16 = 32 bytes longer than its secret, so a 10-byte secret seals to 42
// bytes.
constexpr size_t kOverhead = kFormatTag.size() + kNonceSize + kTagSize;
constexpr const char* kKeyFileName = "credential.key";

const Error kErrInvalidLength = Error::Sentinel("invalid credential length");

Error ProtectionFailed(const Error& cause) { return Error::Wrap("credential protection failed", cause); }

// The deleter frees the OpenSSL context on every return path of Seal and Open.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Result<std::string> KeyPath() {
  auto dir = DataDir();
  if (!dir) return Fail(dir.error());
  return (std::filesystem::path(*dir) / kKeyFileName).string();
}

Result<Bytes> ReadKey(const std::string& path) {
  auto text = ReadFileLimited(path, kKeySize);
  if (!text) return Fail(text.error());
  // The key must be exactly 32 bytes; a shorter file is reported as damaged rather than used.
  if (text->size() != kKeySize) return Fail("key file " + path + " is damaged");
  return Bytes(text->begin(), text->end());
}

// Loads the user's key, creating it on first use. Creation never replaces a
// key, so a concurrent first use by another process either wins or reads the
// winner's key: never a half-written one.
Result<Bytes> LoadOrCreateKey() {
  auto path = KeyPath();
  if (!path) return Fail(path.error());
  auto key = ReadKey(*path);
  // Any failure other than a missing file, including a damaged key, is returned as it is, so an
  // existing key is never replaced.
  if (key || !key.error().Is(kErrNotExist)) return key;

  if (auto r = MakeDirs(std::filesystem::path(*path).parent_path().string()); !r) return Fail(r.error());
  auto fresh = RandomBytes(kKeySize);
  if (!fresh) return Fail(fresh.error());
  std::string_view bytes(reinterpret_cast<const char*>(fresh->data()), fresh->size());
  // kErrExists means another process created the key first; that is not an error here.
  if (auto r = CreateFileAtomic(*path, bytes, ".credential-", ".tmp"); !r && !r.error().Is(kErrExists)) {
    return Fail(r.error());
  }
  // The key is read back instead of returning `fresh`, because the file on disk may hold the
  // winner's key rather than this one.
  return ReadKey(*path);
}

Result<Bytes> Seal(std::span<const uint8_t> plain, const Bytes& key) {
  // A fresh random nonce is drawn for each seal, so sealing the same secret twice gives different
  // blobs.
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  Bytes blob(kOverhead + plain.size());
  std::memcpy(blob.data(), kFormatTag.data(), kFormatTag.size());
  std::memcpy(blob.data() + kFormatTag.size(), nonce->data(), kNonceSize);
  uint8_t* out = blob.data() + kFormatTag.size() + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The format tag goes in as additional data with no output buffer. GCM output is as long as its
  // input, so the ciphertext fills plain.size() bytes and the tag lands right after it.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kFormatTag.data()),
                              static_cast<int>(kFormatTag.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) return Fail("encryption failed");
  return blob;
}

Result<std::string> Open(std::span<const uint8_t> blob, const Bytes& key) {
  // Anything shorter than the fixed overhead, or without the format tag, is refused before any
  // cipher work.
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kFormatTag.data(), kFormatTag.size()) != 0) {
    return Fail("not a protected credential");
  }
  const uint8_t* nonce = blob.data() + kFormatTag.size();
  const uint8_t* cipher = nonce + kNonceSize;
  size_t cipher_len = blob.size() - kOverhead;
  Bytes tag(cipher + cipher_len, cipher + cipher_len + kTagSize);
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kFormatTag.data()),
                              static_cast<int>(kFormatTag.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) return Fail("decryption failed");
  // `plain` holds unchecked data until this check passes; on failure it is discarded and only the
  // error is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) return Fail("message authentication failed");
  return plain;
}

}  // namespace

Result<std::string> Protect(std::string_view plain) {
  // An empty secret is refused because the empty text is reserved to mean nothing stored.
  if (plain.empty() || plain.size() > kMaxPlain) return Fail(kErrInvalidLength);
  auto key = LoadOrCreateKey();
  if (!key) return Fail(ProtectionFailed(key.error()));
  auto blob = Seal(AsBytes(plain), *key);
  if (!blob) return Fail(ProtectionFailed(blob.error()));
  return Base64Encode(*blob);
}

Result<std::string> Unprotect(std::string_view text) {
  // Nothing stored needs no key, so the key file is not touched.
  if (text.empty()) return std::string();
  auto blob = Base64Decode(text);
  if (!blob) return Fail("invalid DPAPI credential");
  // The blob carries the sealing overhead on top of the largest secret, so a
  // 1 MiB secret still opens.
  if (blob->empty() || blob->size() > kMaxPlain + kOverhead) return Fail(kErrInvalidLength);
  auto path = KeyPath();
  if (!path) return Fail(ProtectionFailed(path.error()));
  // Opening uses ReadKey, not LoadOrCreateKey: a missing key is a failure and never creates a new
  // one.
  auto key = ReadKey(*path);
  if (!key) return Fail(ProtectionFailed(key.error()));
  auto plain = Open(*blob, *key);
  if (!plain) return Fail(ProtectionFailed(plain.error()));
  return plain;
}

}  // namespace qv::localconfig
