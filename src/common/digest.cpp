/*
 * Turns bytes into hexadecimal text and runs SHA-256 through OpenSSL's EVP interface. The string
 * overload of update() and sha256_hex() both end in the byte-span update(), and a failure reported
 * by OpenSSL surfaces as std::bad_alloc.
 */
#include "common/digest.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

namespace vx {

namespace {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high four bits come first: 0xA7 gives 'a' and then '7'.
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::span<const std::byte> bytes) {
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> md{EVP_MD_CTX_new()};
};

// OpenSSL fails these only when it cannot allocate, which is the same as any other allocation
// failure here.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here rather than in the header because unique_ptr's deleter needs Context to be a
// complete type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // An empty span may carry a null pointer, so it is skipped and leaves the running hash as it
  // was.
  if (!bytes.empty() && EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace vx
