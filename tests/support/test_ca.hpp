#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

// A certificate authority made when a test starts: its certificate is what the client under test
// trusts (in place of the system store), and it signs a server certificate for each name asked for.
namespace vx::test {

struct X509Deleter {
  void operator()(X509* cert) const;
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using X509Handle = std::unique_ptr<X509, X509Deleter>;
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyDeleter>;

class TestCa {
 public:
  // A fresh P-256 key and a self-signed CA certificate valid from an hour ago for a day; throws
  // std::runtime_error when OpenSSL fails.
  TestCa();

  // The CA certificate as PEM text, and written to a file.
  std::string pem() const;
  void write_pem(const std::filesystem::path& path) const;

  // A server certificate for `name` (a host name, or an IPv4 literal as an IP address), signed by
  // this CA; all leaves share one key (leaf_key()).
  X509Handle mint(std::string_view name) const;
  EVP_PKEY* leaf_key() const { return leaf_key_.get(); }

 private:
  KeyHandle key_;
  KeyHandle leaf_key_;
  X509Handle cert_;
};

}  // namespace vx::test
