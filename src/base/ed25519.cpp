/*
 * Wraps OpenSSL's EVP interface for Ed25519. Each call that needs the private key parses it from
 * PEM text through a memory BIO and checks that it is Ed25519. Keys, digest contexts and BIOs are
 * held in unique_ptr types with matching free functions, so every early return releases them.
 * Public keys and signatures are raw byte strings of fixed size.
 */
#include "base/ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace qv::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Result<Pkey> ReadPrivate(std::string_view pem) {
  // The BIO reads the PEM text in place, so the caller's string must live until the key is parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("ed25519: out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("ed25519: not a PEM private key");
  // A valid PEM key of another type, such as RSA, is refused here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("ed25519: the key is not an Ed25519 key");
  return key;
}

Result<Bytes> RawPublic(EVP_PKEY* key) {
  Bytes out(kPublicKeySize);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != kPublicKeySize)
    return Fail("ed25519: cannot read the public key");
  return out;
}

}  // namespace

Result<KeyPair> Generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Fail("ed25519: key generation failed");
  Pkey key(raw);
  Bio bio(BIO_new(BIO_s_mem()));
  // The private key is written as unencrypted PKCS #8 PEM, with no cipher and no password, into a
  // memory BIO and then copied out.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("ed25519: cannot write the private key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair{.private_pem = std::string(data, static_cast<size_t>(size))};
  auto pub = RawPublic(key.get());
  if (!pub) return Fail(pub.error());
  pair.public_key = std::move(*pub);
  return pair;
}

Result<Bytes> PublicKeyOf(std::string_view private_pem) {
  auto key = ReadPrivate(private_pem);
  if (!key) return Fail(key.error());
  return RawPublic(key->get());
}

Result<Bytes> Sign(std::string_view private_pem, std::span<const uint8_t> message) {
  // The PEM is parsed anew on every call.
  auto key = ReadPrivate(private_pem);
  if (!key) return Fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(kSignatureSize);
  size_t n = signature.size();
  // Ed25519 hashes internally, so no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &n, message.data(), message.size()) != 1 || n != kSignatureSize)
    return Fail("ed25519: signing failed");
  return signature;
}

bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  // Sizes are checked before OpenSSL sees anything, so a short key or signature is a plain false.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  // A key OpenSSL cannot build or any verify error also yields false; only a result of 1 counts as
  // valid.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace qv::ed25519
