#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// minisign signatures (Ed25519) of update packages, checked against the build's public key.
namespace vx::reports {

// What a signature that verified says of itself.
struct VerifiedSignature {
  // The trusted comment, which the global signature covers ("timestamp:… file:…" or "version:…").
  std::string trusted_comment;
};

// Checks a signature over a file. `public_key` is base64 of a whole minisign public-key file (a
// comment line, then base64 of "Ed", the 8-byte key id and the 32-byte key); `signature` is base64
// of a whole signature file: "Ed" (over the file) or "ED" (over its BLAKE2b-512), the key id and
// the signature, then the trusted comment and its global signature. Both signatures must verify
// and the key ids agree; anything malformed fails. The error is a technical detail for the log.
[[nodiscard]] Result<VerifiedSignature> verify_minisign_file(std::string_view public_key, std::string_view signature,
                                                            const std::filesystem::path& file);

// Standard base64 with padding; none for anything else (white space included).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vx::reports
