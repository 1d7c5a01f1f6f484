#pragma once

#include <openssl/types.h>

#include <string>

namespace qv::test {

// A certificate and its private key, PEM-encoded.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made at test time.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for these subject alternative names
  // ("DNS:localhost", "IP:127.0.0.1").
  KeyPair Issue(const std::string& alt_names) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string cert_pem_;
};

}  // namespace qv::test
