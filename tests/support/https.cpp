/*
 * Makes an elliptic-curve certificate authority in memory and signs server certificates with it.
 * One helper builds both kinds: without an issuer it makes the self-signed CA, with one a server
 * certificate. The constructor keeps the CA's key and writes only its certificate to disk, for
 * clients to verify against. serve() and issue() each make a new key and certificate per call, and
 * hand them to a TLS context or to two PEM files.
 */
#include "support/https.hpp"

#include <fcntl.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void extend(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still this function's to free.
  X509_add_ext(subject, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                 EVP_PKEY* signer, const char* names) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past lets a clock that runs slightly behind accept a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject must be filled in by now, as a self-signed certificate copies it as its issuer
  // name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer ? issuer : cert.get();
  if (!issuer) {
    extend(authority, cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(authority, cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    extend(authority, cert.get(), NID_subject_key_identifier, "hash");
  } else {
    extend(authority, cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    extend(authority, cert.get(), NID_ext_key_usage, "serverAuth");
    // Copies the issuer's subject key identifier and fails if it has none, so the CA branch must
    // add one.
    extend(authority, cert.get(), NID_authority_key_identifier, "keyid:always");
    extend(authority, cert.get(), NID_subject_alt_name, names);
  }
  // The signature covers everything set above, so it comes last.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return cert;
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Cert certificate;
};

TestAuthority::TestAuthority(std::filesystem::path ca_file)
    : keys_(std::make_unique<Keys>()), ca_file_(std::move(ca_file)) {
  keys_->key.reset(EVP_EC_gen("P-256"));
  if (!keys_->key) throw std::runtime_error("no test CA key");
  keys_->certificate =
      certificate(keys_->key.get(), "vorlin test CA", 1, nullptr, keys_->key.get(), nullptr);
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write the test CA");
  PEM_write_X509(out, keys_->certificate.get());
  std::fclose(out);
}

// Defined here because destroying keys_ needs the complete Keys type.
TestAuthority::~TestAuthority() = default;

void TestAuthority::serve(ssl_ctx_st* context, const std::string& common_name,
                          const std::string& names) const {
  static long serial = 2;
  Key server_key(EVP_EC_gen("P-256"));
  if (!server_key) throw std::runtime_error("no test server key");
  Cert server = certificate(server_key.get(), common_name.c_str(), serial++,
                            keys_->certificate.get(), keys_->key.get(), names.c_str());
  // The context takes its own references, so both handles can end with this call. Loading the key
  // second lets OpenSSL check it against the certificate.
  if (SSL_CTX_use_certificate(context, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, server_key.get()) != 1) {
    throw std::runtime_error("cannot load the stand-in certificate");
  }
}

void TestAuthority::issue(const std::filesystem::path& certificate_file,
                          const std::filesystem::path& key_file, const std::string& common_name,
                          const std::string& names) const {
  // Counts apart from serve(), which starts at 2 after the CA's serial 1; the ranges stay distinct
  // for serve()'s first 998 certificates.
  static long serial = 1000;
  Key server_key(EVP_EC_gen("P-256"));
  if (!server_key) throw std::runtime_error("no test server key");
  Cert server = certificate(server_key.get(), common_name.c_str(), serial++,
                            keys_->certificate.get(), keys_->key.get(), names.c_str());
  FILE* out = std::fopen(certificate_file.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write the test certificate");
  PEM_write_X509(out, server.get());
  std::fclose(out);
  // Opened by descriptor so that the key file is created with mode 0600, where fopen would leave
  // the mode to the umask.
  const int descriptor = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  out = descriptor < 0 ? nullptr : ::fdopen(descriptor, "w");
  if (!out) throw std::runtime_error("cannot write the test key");
  PEM_write_PrivateKey(out, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

}  // namespace test
