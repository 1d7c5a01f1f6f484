// Ed25519 against the RFC 8032 vectors, and what a verifier must refuse.
#include "base/ed25519.h"

#include <gtest/gtest.h>

namespace qv::ed25519 {
namespace {

// A raw 32-byte secret key as the PKCS #8 PEM the API takes.
std::string PemOf(std::string_view secret_hex) {
  Bytes der = HexDecode("302e020100300506032b657004220420").value();
  Bytes secret = HexDecode(secret_hex).value();
  der.insert(der.end(), secret.begin(), secret.end());
  return "-----BEGIN PRIVATE KEY-----\n" + Base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

// RFC 8032, section 7.1: TEST 1, TEST 2 and TEST 3.
struct Vector {
  std::string secret, public_key, message, signature;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
     "28dc027beceea1ec40a"},
};

TEST(Ed25519Test, ReproducesTheRfcVectors) {
  for (const auto& v : kVectors) {
    const std::string pem = PemOf(v.secret);
    const Bytes message = HexDecode(v.message).value();
    EXPECT_EQ(HexEncode(PublicKeyOf(pem).value_or(Bytes{})), v.public_key) << v.secret;
    EXPECT_EQ(HexEncode(Sign(pem, message).value_or(Bytes{})), v.signature) << v.secret;
    EXPECT_TRUE(Verify(HexDecode(v.public_key).value(), message, HexDecode(v.signature).value())) << v.secret;
  }
}

TEST(Ed25519Test, VerifyRefusesEveryAlteration) {
  auto pair = Generate();
  ASSERT_TRUE(pair) << pair.error().message();
  const Bytes message = {'q', 'u', 'v', 'e', 'l', 'a'};
  const Bytes signature = Sign(pair->private_pem, message).value();
  ASSERT_TRUE(Verify(pair->public_key, message, signature));

  auto flipped = [](Bytes b, size_t at) {
    b[at] ^= 1;
    return b;
  };
  const Bytes other_key = Generate().value().public_key;
  struct Case {
    std::string name;
    Bytes key, message, signature;
  } cases[] = {
      {"message changed", pair->public_key, flipped(message, 2), signature},
      {"message longer", pair->public_key, Bytes(message.begin(), message.end() - 1), signature},
      {"signature changed", pair->public_key, message, flipped(signature, 40)},
      {"signature cut", pair->public_key, message, Bytes(signature.begin(), signature.end() - 1)},
      {"other key", other_key, message, signature},
      {"key cut", Bytes(pair->public_key.begin(), pair->public_key.end() - 1), message, signature},
      {"no signature", pair->public_key, message, {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.key, c.message, c.signature)) << c.name;
}

TEST(Ed25519Test, OnlyEd25519PemKeysAreRead) {
  EXPECT_FALSE(PublicKeyOf("not a key"));
  EXPECT_FALSE(Sign("", Bytes{1}));
  // A well-formed PEM of another algorithm (P-256).
  const std::string p256 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgmSdVQViKwaD3Wyyw\n"
      "xNYKerkiz7fXApw1bTQzA1pluR6hRANCAARdetYNOqRjlLUAnQtd6o+sCWW6fpOn\n"
      "2V8Fss/q3Et0cyEH/TnIBapivpvJATc3Jje9E2eQ9UFmsMEseGyFJOa0\n"
      "-----END PRIVATE KEY-----\n";
  auto got = PublicKeyOf(p256);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("not an Ed25519 key"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace qv::ed25519
