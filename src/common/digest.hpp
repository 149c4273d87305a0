#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// SHA-256 (OpenSSL's EVP, hardware accelerated where the CPU offers it) and the one hexadecimal
// encoding of bytes.
namespace vx {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal digits, two per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::span<const std::byte> bytes);

// A streamed SHA-256; update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex() { return hex_lower(finish()); }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace vx
