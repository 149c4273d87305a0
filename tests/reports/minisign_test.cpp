/*
 * Signs a package with the real minisign program and checks that verify_minisign_file accepts the
 * untouched result and rejects altered keys, signatures and packages. The fixture makes two key
 * pairs and one package for each test. Keys and signatures reach the verifier as base64 of the
 * whole minisign file, so there are two layers of base64: the outer one added here and the one
 * inside the file. The last test checks the outer decoder alone.
 */
#include "reports/minisign.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "reports/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text_file;
using test::base64;
using test::write_text_file;

// Debian's minisign with keys made for the test: no password.
class UpdateSignature : public ::testing::Test {
 protected:
  // The assertions inside make_key only return from that helper, so ASSERT_NO_FATAL_FAILURE is
  // what stops the setup when a key could not be made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("main"));
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("other"));
    std::string bytes(300'000, 'p');
    bytes.append("end of package");
    write_text_file(package(), bytes);
  }

  fs::path package() const { return temp_ / "voxtane-update.tar.gz"; }
  std::string key(const char* name) const { return signer_.public_key(name); }
  std::string sign(const char* name, std::string comment, bool legacy = false) const {
    return signer_.signature_file(name, package(), comment, legacy);
  }

  test::TempDir temp_;
  test::MinisignSigner signer_;
};

TEST_F(UpdateSignature, HashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    const std::string file = sign("main", "version:0.29.0", legacy);
    // The first line is the untrusted comment, so the two characters after the first newline begin
    // the encoded signature and show which algorithm minisign used.
    EXPECT_EQ(file.substr(file.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" or "ED" once decoded
    auto verified = verify_minisign_file(key("main"), base64(file), package());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->trusted_comment, "version:0.29.0");
  }
}

TEST_F(UpdateSignature, EverythingElseFails) {
  const std::string good = sign("main", "version:0.29.0");
  const std::string main_key = key("main");
  // The unchanged key, signature and package must pass first, otherwise the rejections below would
  // prove nothing.
  ASSERT_TRUE(verify_minisign_file(main_key, base64(good), package()));

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
  };
  std::string edited_comment = good;
  // Both texts are 14 characters long, so only the last digit changes and the file keeps its
  // layout.
  edited_comment.replace(edited_comment.find("version:0.29.0"), 14, "version:0.29.9");
  std::string other_key_id = good;
  const std::string other = sign("other", "version:0.29.0");
  const std::string legacy = sign("main", "version:0.29.0", true);
  // A legacy signature line presented as a hashed one.
  std::string relabelled = legacy;
  relabelled.replace(relabelled.find("\nRW") + 1, 2, "RU");
  // Each case departs from the accepted set in one way. The cut signature is shortened before
  // encoding, so its outer base64 is still valid and the damage lies inside; the cut key has 151
  // characters, which is not a multiple of four.
  const Case cases[] = {
      {"another key", main_key, base64(other)},
      {"another key's public key", key("other"), base64(good)},
      {"an edited trusted comment", main_key, base64(edited_comment)},
      {"a blank signature", main_key, ""},
      {"a cut signature", main_key, base64(good.substr(0, good.size() - 20))},
      {"a cut key", main_key.substr(0, 151), base64(good)},
      {"a key that is not base64", "not base64!", base64(good)},
      {"a signature that is not base64", main_key, good},
      {"the algorithm relabelled", main_key, base64(relabelled)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_minisign_file(c.key, c.signature, package())) << c.name;
  }

  // One flipped byte of the package, for both kinds of signature.
  std::string bytes = read_text_file(package());
  // Turns one 'p' (0x70) into 'q' (0x71), leaving the package length unchanged.
  bytes[1234] ^= 0x01;
  write_text_file(package(), bytes);
  EXPECT_FALSE(verify_minisign_file(main_key, base64(good), package()));
  EXPECT_FALSE(verify_minisign_file(main_key, base64(legacy), package()));
  // A package that is not there.
  EXPECT_FALSE(verify_minisign_file(main_key, base64(good), temp_ / "missing"));
}

TEST(UpdateSignatureBase64, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // "aGVsbG9=" fails because '9' is 61 (binary 111101) and leaves set bits in the part that
  // padding discards; '8' is 60 (111100) and leaves none.
  const Case cases[] = {
      {"aGVsbG8=", "hello"}, {"aGVsbA==", "hell"}, {"aGVs", "hel"},   {"", std::nullopt},
      {"aGVsbG8", std::nullopt}, {"aGVsbG9=", std::nullopt}, {"aGVsbA=A", std::nullopt}, {"aGVs\n", std::nullopt},
      {"aG Vs", std::nullopt},   {"=GVs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace vx::reports
