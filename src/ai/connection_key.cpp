/*
 * Seals the OpenRouter key into a small JSON record on disk and opens it again. Saving goes from
 * the key check through the system keyring and base64url to an atomic write. Loading goes the
 * other way and checks the file size, the record, its version, the encoding and the opened key in
 * turn. dpapi_transform is the keyring step of both directions and bounds what goes in and what
 * comes out.
 */
#include "ai/connection_key.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/strict_object.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "store/diagnostics.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;

// A character's position is its 6-bit value. The encoder indexes this string and the decoder
// searches it, so a changed order would make keys already saved unreadable.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::array<std::string_view, 2> kKeyFileKeys = {"version", "ciphertext"};

int alphabet_index(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool blob_size_fits(std::size_t size) { return size >= 1 && size <= kMaxProtectedBytes; }

struct ProtectedKey {
  std::uint32_t version = 0;
  std::string ciphertext;
};

// Both members are needed: find_member's result is dereferenced without a test, which relies on
// members() refusing a record that lacks either one.
std::expected<ProtectedKey, json::ParseError> parse_protected_key(std::string_view text) {
  auto document = StrictDocument::open(text);
  if (!document) return std::unexpected(std::move(document).error());
  auto members = document->members(document->root(), kKeyFileKeys, kKeyFileKeys);
  if (!members) return std::unexpected(std::move(members).error());
  ProtectedKey key;
  auto version = document->u32(find_member(*members, "version")->raw_value);
  if (!version) return std::unexpected(std::move(version).error());
  key.version = *version;
  auto ciphertext = document->string(find_member(*members, "ciphertext")->raw_value);
  if (!ciphertext) return std::unexpected(std::move(ciphertext).error());
  key.ciphertext = std::move(*ciphertext);
  return key;
}

}  // namespace

Result<platform::SecretBytes> dpapi_transform(std::span<const std::byte> input, DpapiDirection direction) {
  if (!blob_size_fits(input.size())) return fail(std::string(kConnectionInvalid));
  platform::SecretBytes output;
  if (direction == DpapiDirection::protect) {
    auto sealed = platform::protect(input);
    if (!sealed) {
      store::record_recognition_event("secret-protect-failed", "", 0);
      return fail(std::string(kCannotUnlock));
    }
    output = platform::SecretBytes(std::span<const std::byte>(*sealed));
  } else {
    auto opened = platform::unprotect(input);
    if (!opened) {
      store::record_recognition_event("secret-unprotect-failed", "", 0);
      return fail(std::string(kCannotUnlock));
    }
    output = std::move(*opened);
  }
  // The keyring's output gets the same bounds as its input, so an empty or oversized result is an
  // error for the caller and not a key or a blob.
  if (!blob_size_fits(output.size())) return fail(std::string(kInvalidProtected));
  return output;
}

std::string encode_base64url(std::span<const std::byte> bytes) {
  std::string out;
  // Four thirds of the size, rounded up: 1 byte takes 2 characters, 2 bytes take 3 and 3 bytes
  // take 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
                   std::to_integer<unsigned>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters, the second filled up with four zero bits: 0x4D becomes 19
  // and 16, which is "TQ". Two bytes left give three characters, the last with two zero bits.
  if (rest == 1) {
    const auto n = std::to_integer<unsigned>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::byte>> decode_base64url(std::string_view text) {
  // A lone character cannot carry a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() * 3 / 4);
  // Used bits are not cleared from the buffer; they shift out at the top. Only its lowest `bits`
  // bits are still unread.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = alphabet_index(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      // The byte is the top eight of the unread bits. For "TQ" the values 19 and 16 make 0x4D0
      // with 12 bits unread: 0x4D goes out and four zero bits stay. "TR" would leave 0001 and is
      // refused after the loop.
      bits -= 8;
      out.push_back(static_cast<std::byte>((buffer >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte must all be zero, so that each text has one meaning.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool is_valid_connection_key(std::string_view key) {
  // Where char is signed, bytes above 0x7F are negative and fail the lower bound, so non-ASCII
  // bytes are refused either way.
  return !key.empty() && key.size() <= kMaxKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

Result<platform::SecretBytes> load_openrouter_key(const fs::path& data_dir) {
  const fs::path path = data_dir / kKeyFileName;
  // Tested first, so that a missing file reads as not connected rather than as a damaged
  // connection.
  if (!platform::file_metadata(path, /*follow_links=*/true)) return fail(std::string(kNotConnected));
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  const auto meta = platform::file_metadata(path, /*follow_links=*/true);
  if (!meta) return fail("Cannot read the saved OpenRouter connection.");
  if (meta->size > kMaxKeyFileBytes) {
    return fail("The saved OpenRouter connection is invalid. Disconnect and connect again.");
  }
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::read_file_capped(path));
  auto parsed = parse_protected_key(bytes);
  if (!parsed) {
    VX_RETURN_IF_ERROR(store::json_error_message(std::unexpected(std::move(parsed).error()), path));
  }
  // save_openrouter_key writes version 1. Another number is reported before the ciphertext is
  // decoded or given to the keyring.
  if (parsed->version != 1) return fail("The saved OpenRouter connection needs to be replaced.");
  auto blob = decode_base64url(parsed->ciphertext);
  if (!blob) return fail(std::string(kConnectionInvalid));
  VX_ASSIGN_OR_RETURN(platform::SecretBytes key, dpapi_transform(*blob, DpapiDirection::unprotect));
  if (!text::is_valid_utf8(key.view()) || !is_valid_connection_key(key.view())) {
    return fail(std::string(kConnectionInvalid));
  }
  return key;
}

Result<> save_openrouter_key(const store::StoreContext& store, std::string_view key,
                             const std::atomic<bool>& cancelled) {
  if (!is_valid_connection_key(key)) return fail(std::string(kInvalidKey));
  // Sealed before the lock is taken: the keyring may take its time, the other data files need not wait.
  VX_ASSIGN_OR_RETURN(platform::SecretBytes blob,
                      dpapi_transform(std::as_bytes(std::span(key.data(), key.size())), DpapiDirection::protect));
  // The guard lives to the end of the function, so the cancel check, the path check and the write
  // happen under one hold of the lock.
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  // A sign-in cancelled while the key was being sealed writes nothing.
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  const fs::path path = store.data_dir() / kKeyFileName;
  json::Value record = json::Value::object();
  record["version"] = 1;
  // A sealed blob of at most 16,384 bytes becomes at most 21,846 characters, which leaves room for
  // the rest of the record under the 32,768 bytes that loading accepts.
  record["ciphertext"] = encode_base64url(blob.bytes());
  VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::serialize_data_file(record));
  return store::write_file_atomic(path, bytes);
}

}  // namespace vx::ai
