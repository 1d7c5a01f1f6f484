#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

// Ed25519 signatures (RFC 8032) on OpenSSL. Private keys travel as PEM
// (PKCS #8, "BEGIN PRIVATE KEY"), the form `openssl genpkey -algorithm
// ED25519` writes, so keys can be made and inspected with standard tools too.
namespace qv::ed25519 {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct KeyPair {
  std::string private_pem;
  Bytes public_key;  // 32 bytes
};

Result<KeyPair> Generate();

// The public half of a PEM private key; fails for anything but an Ed25519 key.
Result<Bytes> PublicKeyOf(std::string_view private_pem);

Result<Bytes> Sign(std::string_view private_pem, std::span<const uint8_t> message);

// False for a wrong signature, a malformed key or a signature of the wrong size.
bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace qv::ed25519
