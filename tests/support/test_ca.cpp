/*
 * Makes a throwaway certificate authority for tests with OpenSSL. The constructor creates a P-256
 * key and a self-signed CA certificate for it. Issue creates a new key and a server certificate
 * for the given subject alternative names; that certificate is signed with the CA's key and names
 * the CA's subject as issuer. Certificates and keys leave only as PEM text, written through an
 * in-memory BIO, and the CA's own key and certificate live until the destructor frees them.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace qv::test {
namespace {

// Runs the given PEM writer into a memory BIO, then copies the BIO's bytes into a string before
// freeing the BIO, which owns them.
std::string Pem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  // A lambda with no captures converts to the plain function pointer Pem takes; it casts the void*
  // back to the certificate.
  return Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
}

std::string KeyPem(EVP_PKEY* key) {
  return Pem(
      [](BIO* b, void* o) {
        // No cipher and no passphrase callback, so the key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting the issuer certificate on the context is what lets an authority key identifier of
  // "keyid" read the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The version field is zero-based, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names its own subject as issuer, which makes it self-signed.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  key_ = NewKey();
  cert_ = NewCert(key_, name, nullptr, 1);
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
  cert_pem_ = CertPem(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

KeyPair TestCa::Issue(const std::string& alt_names) const {
  // Shared by every TestCa in the process and atomic, so serials never repeat across CAs or
  // threads; because of the pre-increment, the first issued certificate gets 101.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "quvela test server", cert_, ++serial);
  AddExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, cert_, NID_authority_key_identifier, "keyid");
  AddExtension(cert, cert_, NID_subject_alt_name, alt_names.c_str());
  // Signed with the CA's key_, not with the new key that the certificate carries.
  X509_sign(cert, key_, EVP_sha256());
  KeyPair out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace qv::test
