/*
 * Makes a certificate authority in memory with OpenSSL and signs server certificates with it. The
 * constructor creates two keys and the self-signed root; `mint` builds a leaf around the shared
 * leaf key and signs it with the CA's key. Both take the common fields from `new_certificate`, add
 * the rest through `add_extension` and sign last, because the signature covers the finished
 * content. Failed OpenSSL calls become exceptions in `check`.
 */
#include "support/test_ca.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vx::test {

void X509Deleter::operator()(X509* cert) const { X509_free(cert); }
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyHandle new_key() {
  KeyHandle key(EVP_EC_gen("P-256"));
  check(key != nullptr, "cannot make a key");
  return key;
}

// The context carries both certificates because `hash` and `keyid` are worked out from them: the
// first from the certificate's own public key, the second from the issuer's key identifier. Those
// must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "cannot make an extension");
  // `X509_add_ext` stores a copy, so ours is freed in either case, and before the check, which may
  // throw. The -1 appends.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "cannot add an extension");
}

X509Handle new_certificate(EVP_PKEY* subject_key, std::string_view common_name) {
  // Shared by all instances in the process, so certificates of different authorities also get
  // different serials; atomic for use from several threads.
  static std::atomic<std::uint64_t> serial{1};
  X509Handle cert(X509_new());
  check(cert != nullptr, "cannot make a certificate");
  // X.509 counts versions from zero: 2 means version 3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial++) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  const std::string cn(common_name);
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
        "subject");
  return cert;
}

bool is_ipv4(std::string_view name) {
  unsigned char buf[4];
  return inet_pton(AF_INET, std::string(name).c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa() : key_(new_key()), leaf_key_(new_key()) {
  cert_ = new_certificate(key_.get(), "Voxtane Test CA");
  check(X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get())) == 1, "issuer");
  add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "cannot sign the CA");
}

std::string TestCa::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert_.get()) == 1, "cannot write PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void TestCa::write_pem(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem();
  // Flushed before the check, so that an error in writing buffered text shows here.
  check(static_cast<bool>(out.flush()), "cannot write the CA file");
}

X509Handle TestCa::mint(std::string_view name) const {
  X509Handle cert = new_certificate(leaf_key_.get(), name);
  // Clients find the signer by this name, so it has to equal the CA's subject.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get())) == 1, "issuer");
  add_extension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
  const std::string san = (is_ipv4(name) ? "IP:" : "DNS:") + std::string(name);
  add_extension(cert.get(), cert_.get(), NID_subject_alt_name, san.c_str());
  check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "cannot sign a server certificate");
  return cert;
}

}  // namespace vx::test
