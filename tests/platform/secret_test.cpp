#include "platform/secret.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scoped_env.hpp"
#include "support/keyring.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.view()); }

TEST(SecretTest, SealsUnderTheUsersKeyringAndOpensAgain) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  const std::string plain = "sk-or-v1-0123456789abcdef";

  auto first = protect(bytes_of(plain));
  ASSERT_TRUE(first) << first.error().detail;
  // Version byte, 12-byte nonce, the ciphertext, 16-byte tag.
  ASSERT_EQ(first->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ((*first)[0], std::byte{1});
  const std::string blob_text(reinterpret_cast<const char*>(first->data()), first->size());
  EXPECT_EQ(blob_text.find(plain), std::string::npos);

  // The master key made by the first protect serves the second; each blob has its own nonce.
  auto second = protect(bytes_of(plain));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  for (const auto* blob : {&*first, &*second}) {
    auto opened = unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ(text_of(*opened), plain);
  }
}

TEST(SecretTest, AlteredOrForeignBlobsAndMissingKeyringsDoNotOpen) {
  auto own = test::PrivateKeyring::start();
  ASSERT_TRUE(own);
  auto blob = protect(bytes_of("connection"));
  ASSERT_TRUE(blob);

  struct Case {
    const char* name;
    std::vector<std::byte> blob;
  };
  std::vector<Case> altered;
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{14}, blob->size() - 1}) {
    auto copy = *blob;
    copy[at] ^= std::byte{0x01};
    altered.push_back({"one bit changed", std::move(copy)});
  }
  altered.push_back({"cut short", std::vector<std::byte>(blob->begin(), blob->begin() + 20)});
  altered.push_back({"empty", {}});
  for (const auto& c : altered) EXPECT_FALSE(unprotect(c.blob)) << c.name;

  // Another user's keyring has a master key of its own, which does not open this blob.
  auto other = test::PrivateKeyring::start();
  ASSERT_TRUE(other);
  ASSERT_TRUE(protect(bytes_of("theirs")));
  EXPECT_FALSE(unprotect(*blob));

  // A bus without the Secret Service, and no bus at all, neither seal nor open, and ask nobody.
  auto bare = test::PrivateKeyring::start(test::PrivateKeyring::Kind::bare_bus);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(protect(bytes_of("connection")));
  EXPECT_FALSE(unprotect(*blob));
  {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bare->home() / "no-such-bus").string());
    EXPECT_FALSE(protect(bytes_of("connection")));
    EXPECT_FALSE(unprotect(*blob));
  }

  own->use();
  auto opened = unprotect(*blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), "connection");
}

TEST(SecretTest, ALockedKeyringRefusesWithoutAsking) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  auto blob = protect(bytes_of("connection"));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(keyring->lock_all());

  // Unlocking would show a prompt; both directions fail at once instead.
  const auto started = std::chrono::steady_clock::now();
  auto opened = unprotect(*blob);
  EXPECT_FALSE(opened);
  auto sealed = protect(bytes_of("connection"));
  EXPECT_FALSE(sealed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace vx::platform
