/*
 * Checks a minisign signature over a file with OpenSSL's EVP interface and hands back the trusted
 * comment once both signatures hold. The key and signature texts go through base64 twice: the
 * outer layer yields a small text file, whose lines hold the inner encoded blobs. Formats, lengths
 * and key ids are compared before the package is opened. The algorithm tag then picks between a
 * streamed BLAKE2b-512 digest and the whole file as the signed message. The comment is released
 * only after the global signature has verified too.
 */
#include "reports/minisign.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "platform/files.hpp"

namespace vx::reports {

namespace {

// Both decoded blobs start with a two-byte algorithm tag and the key id, so a key takes 2 + 8 + 32
// = 42 bytes and a signature 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// A legacy signature is over the whole file, which must then be read whole.
constexpr std::uint64_t kLegacyFileLimit = 1ull << 30;

// Ties the key to its OpenSSL free function, so early returns release it.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Ed25519 hashes internally, so no digest is named and the message goes through the one-shot call.
// A key or context that cannot be set up yields false, just like a mismatch.
bool ed25519_verify(std::span<const unsigned char> key, std::span<const unsigned char> signature,
                    std::span<const unsigned char> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Hashes in 1 MiB pieces, so memory use does not grow with the package.
Result<std::array<unsigned char, 64>> blake2b_of_file(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return fail("cannot open the package: " + file.error().text());
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is unavailable");
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto got = file->read_some(buffer);
    if (!got) return fail("cannot read the package: " + got.error().text());
    // A read of zero bytes marks the end of the file.
    if (*got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *got) != 1) return fail("BLAKE2b-512 failed");
  }
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail("BLAKE2b-512 failed");
  }
  return digest;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Whole groups of four keep every index below in range.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only at the end of the last group; an '=' elsewhere reaches `value`, gets -1
    // and fails the decode.
    const std::size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - padding ? 0 : value(text[i + k]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the last whole byte must be zero: one text per byte sequence.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    // "TQ==" gives 19 and 16, so the group is 0x4D0000 and only 'M' is written; "TR==" gives
    // 0x4D1000 and was rejected above.
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

Result<VerifiedSignature> verify_minisign_file(std::string_view public_key, std::string_view signature,
                                               const std::filesystem::path& file) {
  const auto key_file = decode_base64(public_key);
  if (!key_file) return fail("the public key is not base64");
  const auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2 || !key_lines[0].starts_with("untrusted comment:")) return fail("malformed public key");
  const auto key = decode_base64(key_lines[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + kPublicKeyBytes || !key->starts_with("Ed")) {
    return fail("malformed public key");
  }

  const auto signature_file = decode_base64(signature);
  if (!signature_file) return fail("the signature is not base64");
  const auto lines = lines_of(*signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail("malformed signature");
  }
  const auto sig = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes) {
    return fail("malformed signature");
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unknown signature algorithm");
  // The key id sits after the tag in both blobs; comparing it here reports a wrong key before the
  // package is read.
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return fail("the signature is from another key");

  // These views point into `key` and `sig`, which live until the function returns.
  const auto key_bytes = bytes_of(std::string_view(*key).substr(2 + kKeyIdBytes));
  const auto sig_bytes = bytes_of(std::string_view(*sig).substr(2 + kKeyIdBytes));
  bool verified = false;
  if (algorithm == "ED") {
    VX_ASSIGN_OR_RETURN(const auto digest, blake2b_of_file(file));
    verified = ed25519_verify(key_bytes, sig_bytes, digest);
  } else {
    auto opened = platform::File::open_read(file);
    if (!opened) return fail("cannot open the package: " + opened.error().text());
    // One byte beyond the limit is requested, so a file of exactly the limit passes and a longer
    // one is detected.
    auto whole = opened->read_up_to(kLegacyFileLimit + 1);
    if (!whole) return fail("cannot read the package: " + whole.error().text());
    if (whole->size() > kLegacyFileLimit) return fail("the package is too large for a legacy signature");
    verified = ed25519_verify(key_bytes, sig_bytes, bytes_of(*whole));
  }
  if (!verified) return fail("the signature does not match the package");

  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which binds the comment to this signature: one moved from another signature fails.
  std::string signed_text(std::string_view(*sig).substr(2 + kKeyIdBytes));
  signed_text += comment;
  if (!ed25519_verify(key_bytes, bytes_of(*global), bytes_of(signed_text))) {
    return fail("the trusted comment's signature does not match");
  }
  return VerifiedSignature{std::string(comment)};
}

}  // namespace vx::reports
