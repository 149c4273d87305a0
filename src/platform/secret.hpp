#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Protection of small secrets for the current user, in place of a per-user system encryption:
// a blob sealed with AES-256-GCM under a 256-bit master key that lives in the user's system
// keyring (the Secret Service), made there on the first protect. Nothing ever asks the user:
// a missing keyring, a locked collection or a missing master key is a failure.
namespace vx::platform {

// Bytes that are overwritten with zeros when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::byte> bytes);
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<const std::byte> bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe() noexcept;
  std::vector<std::byte> bytes_;
};

// Why the keyring could not serve: technical detail for the diagnostics log, never for the user.
struct SecretFailure {
  std::string detail;
  // The keyring is there but locked; otherwise it is absent or failed.
  bool locked = false;
};

// The sealed form of `plain`: a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag.
[[nodiscard]] std::expected<std::vector<std::byte>, SecretFailure> protect(std::span<const std::byte> plain);
// Whether protect would succeed now without asking anyone: a readable master key of ours, or an
// unlocked default collection to make one in. Nothing is created or changed.
[[nodiscard]] std::expected<void, SecretFailure> check_protection_ready();
// The plain bytes of a blob that protect made for this user; a foreign or altered blob fails.
[[nodiscard]] std::expected<SecretBytes, SecretFailure> unprotect(std::span<const std::byte> blob);

}  // namespace vx::platform
