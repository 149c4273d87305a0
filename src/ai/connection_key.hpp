#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/secret.hpp"
#include "store/store.hpp"

// The OpenRouter connection key, kept only on disk in "openrouter-key.dpapi.json", sealed for this
// user by the system keyring, and loaded again for every use.
namespace vx::ai {

inline constexpr std::string_view kKeyFileName = "openrouter-key.dpapi.json";
inline constexpr std::size_t kMaxKeyBytes = 4096;
inline constexpr std::size_t kMaxProtectedBytes = 16'384;
inline constexpr std::uint64_t kMaxKeyFileBytes = 32'768;

inline constexpr std::string_view kNotConnected = "Connect to OpenRouter before using a cloud model.";
inline constexpr std::string_view kConnectionInvalid = "The saved OpenRouter connection is invalid.";
inline constexpr std::string_view kCannotUnlock =
    "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.";
inline constexpr std::string_view kInvalidProtected = "The system keyring returned an invalid protected connection.";
inline constexpr std::string_view kInvalidKey = "OpenRouter returned an invalid connection key.";

enum class DpapiDirection { protect, unprotect };

// Seals or opens 1 to 16,384 bytes through the system keyring; the output is 1 to 16,384 bytes too.
[[nodiscard]] Result<platform::SecretBytes> dpapi_transform(std::span<const std::byte> input, DpapiDirection direction);

// Base64url (RFC 4648 section 5) without padding.
std::string encode_base64url(std::span<const std::byte> bytes);
// The bytes of an unpadded base64url text; none for padding, another alphabet or non-zero trailing bits.
std::optional<std::vector<std::byte>> decode_base64url(std::string_view text);

// 1 to 4,096 bytes, each printable ASCII from 0x21 to 0x7E.
bool is_valid_connection_key(std::string_view key);

// The stored connection key. The caller holds the data-store lock.
[[nodiscard]] Result<platform::SecretBytes> load_openrouter_key(const std::filesystem::path& data_dir);

// Seals the key and replaces the key file, unless `cancelled` is raised once the lock is held.
// Takes the data-store lock itself.
[[nodiscard]] Result<> save_openrouter_key(const store::StoreContext& store, std::string_view key,
                                           const std::atomic<bool>& cancelled);

}  // namespace vx::ai
