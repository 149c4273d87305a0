/*
 * Checks how the OpenRouter key is sealed by the keyring, kept as a small JSON file and read back.
 * A save checks the key, seals it, and writes the sealed bytes as base64url text through the
 * store; a load starts from the folder alone and undoes those steps. Tests that seal start a
 * private keyring first, because the sealing code finds its keyring through process-wide state and
 * not through an argument. The refusal tests compare whole error texts, so they also show at which
 * step an input was turned away.
 */
#include "ai/connection_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;

class ConnectionKeyTest : public ::testing::Test {
 protected:
  // The folder must exist before this runs: canonical resolves links and throws on a missing path.
  ConnectionKeyTest() : data_dir_(fs::canonical(temp_.path())), store_(store::StoreContext::create(data_dir_)) {}

  fs::path key_file() const { return data_dir_ / kKeyFileName; }
  void write_key_file(std::string_view text) const { test::write_text_file(key_file(), text); }

  // A key file around what the keyring sealed from `plain`, as a save would write it.
  void write_sealed(std::string_view plain) const {
    auto blob = dpapi_transform(std::as_bytes(std::span(plain)), DpapiDirection::protect);
    // A fatal assertion leaves only this helper, not the calling test, which then goes on to load
    // whatever file is there. A keyring has to be running before the call.
    ASSERT_TRUE(blob) << blob.error();
    // Doubled braces are how fmt writes one literal brace; only the last pair takes the sealed
    // text.
    write_key_file(fmt::format("{{\n  \"version\": 1,\n  \"ciphertext\": \"{}\"\n}}", encode_base64url(blob->bytes())));
  }

  // Declaration order matters: members are built top down, so the folder comes first, then its
  // resolved path, then the store that uses it. Destruction runs the other way, ending the store
  // before the folder.
  test::TempDir temp_;
  fs::path data_dir_;
  store::StoreContext store_;
  std::atomic<bool> not_cancelled_{false};
};

// Every file under the folder, concatenated.
std::string everything_in(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) all += test::read_text_file(entry.path());
  }
  return all;
}

TEST_F(ConnectionKeyTest, SavesAndLoadsTheLongestKeyThroughTheKeyring) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  std::string key;
  // Walks through the 94 printable ASCII characters without the space: 0x21 + 0 is '!' and 0x21 +
  // 93 is 0x7e, '~'. The key thus has the greatest length allowed and uses each accepted character
  // if it is at least 94 bytes long.
  for (std::size_t i = 0; i < kMaxKeyBytes; ++i) key += static_cast<char>(0x21 + i % 94);

  ASSERT_TRUE(save_openrouter_key(store_, key, not_cancelled_));
  auto loaded = load_openrouter_key(data_dir_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->view(), key);

  const std::string text = test::read_text_file(key_file());
  auto record = nlohmann::ordered_json::parse(text);
  // Parsing and dumping again must give the same bytes, which pins the two-space indent and the
  // absence of a final newline. The ordered type keeps the fields as they stand in the file, so
  // the order can be checked too.
  EXPECT_EQ(text, record.dump(2));
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record.begin().key(), "version");
  EXPECT_EQ(record["version"], 1);
  const std::string ciphertext = record["ciphertext"];
  EXPECT_EQ(ciphertext.find_first_of("=+/"), std::string::npos);
  // Sealing adds 1 + 12 + 16 = 29 bytes to the key, the same 29 that DpapiTransformBounds
  // subtracts.
  EXPECT_EQ(decode_base64url(ciphertext)->size(), 1 + 12 + key.size() + 16);

  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Looks through the whole folder, so a leftover temporary file holding the plain key would fail
  // here as well.
  EXPECT_EQ(everything_in(data_dir_).find(key.substr(0, 64)), std::string::npos);
}

TEST_F(ConnectionKeyTest, AnotherKeyringOrNoSecretServiceCannotUnlock) {
  auto own = test::PrivateKeyring::start();
  ASSERT_TRUE(own);
  ASSERT_TRUE(save_openrouter_key(store_, "sk-or-v1-abc", not_cancelled_));
  // Kept because the file is deleted further down and has to be put back for the last step.
  const std::string saved = test::read_text_file(key_file());

  // The file copied to another user: that user's keyring has its own master key.
  auto other = test::PrivateKeyring::start();
  ASSERT_TRUE(other);
  // Shows that the second keyring works, so the load below fails because of the wrong master key
  // and not for want of a service.
  ASSERT_TRUE(dpapi_transform(std::as_bytes(std::span(std::string_view("x"))), DpapiDirection::protect));
  EXPECT_EQ(load_openrouter_key(data_dir_).error(), "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.");

  auto bare = test::PrivateKeyring::start(test::PrivateKeyring::Kind::bare_bus);
  ASSERT_TRUE(bare);
  EXPECT_EQ(load_openrouter_key(data_dir_).error(), "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.");
  // A save that cannot seal must leave the earlier file byte for byte as it was.
  EXPECT_EQ(save_openrouter_key(store_, "sk-or-v1-new", not_cancelled_).error(), "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.");
  EXPECT_EQ(test::read_text_file(key_file()), saved);
  // The same failure with no earlier file must not leave a new or empty one behind.
  fs::remove(key_file());
  EXPECT_EQ(save_openrouter_key(store_, "sk-or-v1-new", not_cancelled_).error(), "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.");
  EXPECT_FALSE(fs::exists(key_file()));

  // The file stays: once its own keyring is back it opens again.
  own->use();
  test::write_text_file(key_file(), saved);
  auto loaded = load_openrouter_key(data_dir_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->view(), "sk-or-v1-abc");
}

TEST_F(ConnectionKeyTest, AFlagRaisedWhileSealingWritesNothing) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  // The key is valid and the keyring runs, so the raised flag is the one reason left to refuse.
  // The empty folder also rules out temporary files.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(save_openrouter_key(store_, "sk-or-v1-abc", cancelled).error(), "AI operation cancelled.");
  EXPECT_TRUE(fs::is_empty(data_dir_));
}

TEST_F(ConnectionKeyTest, KeyFilesThatDoNotLoad) {
  const std::string padded = "{\"version\": 1, \"ciphertext\": \"QUJD=\"}";
  struct Case {
    const char* name;
    // No value means that the file must be absent, which differs from an empty file.
    std::optional<std::string> file;
    std::string error;
  };
  // No keyring is started, so no case may depend on one. The 32,769 bytes are 32 KiB plus one;
  // they are not JSON either, yet get no line and column, so size is judged before parsing.
  // Columns count from 1: in {"version": 1} the closing brace is the 14th character, where the
  // missing field is reported, while the quoted version starts at 13. For the extra field, column
  // 9 is the colon after its name.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "Connect to OpenRouter before using a cloud model."},
      {"32,769 bytes", std::string(32'769, '{'),
       "The saved OpenRouter connection is invalid. Disconnect and connect again."},
      {"version 2", "{\"version\": 2, \"ciphertext\": \"QUJD\"}", "The saved OpenRouter connection needs to be replaced."},
      {"padding", "{\"version\": 1, \"ciphertext\": \"QUI=\"}", "The saved OpenRouter connection is invalid."},
      {"plus", "{\"version\": 1, \"ciphertext\": \"QU+D\"}", "The saved OpenRouter connection is invalid."},
      {"slash", "{\"version\": 1, \"ciphertext\": \"QU/D\"}", "The saved OpenRouter connection is invalid."},
      {"extra note", "{\n  \"version\": 1,\n  \"ciphertext\": \"QUJD\",\n  \"note\": \"mine\"\n}",
       "Invalid data in openrouter-key.dpapi.json at line 4, column 9. The original file was preserved."},
      {"missing ciphertext", "{\"version\": 1}",
       "Invalid data in openrouter-key.dpapi.json at line 1, column 14. The original file was preserved."},
      {"version as text", "{\"version\": \"1\", \"ciphertext\": \"QUJD\"}",
       "Invalid data in openrouter-key.dpapi.json at line 1, column 13. The original file was preserved."},
      {"empty ciphertext", "{\"version\": 1, \"ciphertext\": \"\"}", "The saved OpenRouter connection is invalid."},
  };
  for (const auto& c : cases) {
    // Each case replaces the file of the one before; removing a file that does not exist is no
    // error.
    if (c.file) write_key_file(*c.file); else fs::remove(key_file());
    auto loaded = load_openrouter_key(data_dir_);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
}

TEST_F(ConnectionKeyTest, SealedTextsThatAreNoKey) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  // These unseal without trouble, so the check on the opened text must refuse them: bytes that are
  // not UTF-8, a space, the control character 0x7f, and valid UTF-8 outside ASCII.
  for (std::string_view plain : {std::string_view("sk-\xff\xfe"), std::string_view("sk or v1"),
                                 std::string_view("sk-or\x7f"), std::string_view("sk-\xc3\xa9")}) {
    write_sealed(plain);
    auto loaded = load_openrouter_key(data_dir_);
    ASSERT_FALSE(loaded) << plain;
    EXPECT_EQ(loaded.error(), "The saved OpenRouter connection is invalid.") << plain;
  }
}

TEST_F(ConnectionKeyTest, KeysThatAreNotSavedReachNoKeyring) {
  // No bus at all: a refused key never gets as far as the keyring.
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_dir_ / "no-bus").string());
  // One byte over the limit, empty, a space, a non-ASCII letter and a line break. The first is the
  // counterpart of the longest key that is saved above.
  for (const std::string& key : {std::string(kMaxKeyBytes + 1, 'k'), std::string(), std::string("sk or"),
                                 std::string("sk-\xc3\xa9"), std::string("sk-\n")}) {
    EXPECT_EQ(save_openrouter_key(store_, key, not_cancelled_).error(), "OpenRouter returned an invalid connection key.") << key.size();
  }
  EXPECT_TRUE(fs::is_empty(data_dir_));
}

TEST_F(ConnectionKeyTest, DpapiTransformBounds) {
  // Both directions refuse an empty input and one byte too many; this runs before the keyring is
  // started.
  for (std::size_t size : {std::size_t{0}, kMaxProtectedBytes + 1}) {
    const std::vector<std::byte> input(size, std::byte{'a'});
    EXPECT_EQ(dpapi_transform(input, DpapiDirection::protect).error(), "The saved OpenRouter connection is invalid.") << size;
    EXPECT_EQ(dpapi_transform(input, DpapiDirection::unprotect).error(), "The saved OpenRouter connection is invalid.") << size;
  }
  // The largest input seals into more than the largest blob.
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  // The limit holds for input and output alike. An input of the full limit is accepted but grows
  // by 29 bytes and is refused afterwards, with the other text; 29 bytes fewer seal to exactly the
  // limit.
  const std::vector<std::byte> largest(kMaxProtectedBytes, std::byte{'a'});
  EXPECT_EQ(dpapi_transform(largest, DpapiDirection::protect).error(), "The system keyring returned an invalid protected connection.");
  const std::vector<std::byte> fits(kMaxProtectedBytes - 29, std::byte{'a'});
  auto sealed = dpapi_transform(fits, DpapiDirection::protect);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->size(), kMaxProtectedBytes);
}

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesOnlyThatForm) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // The lengths cover each remainder modulo 3. The last row reaches the two characters that differ
  // from standard base64: fb ff fe splits into the six-bit values 62, 63, 63, 62, written as
  // "-__-".
  for (const Case& c : std::initializer_list<Case>{{"", ""},
                                                   {"f", "Zg"},
                                                   {"fo", "Zm8"},
                                                   {"foo", "Zm9v"},
                                                   {"foob", "Zm9vYg"},
                                                   {"\xfb\xff\xfe", "-__-"}}) {
    EXPECT_EQ(encode_base64url(std::as_bytes(std::span(c.bytes))), c.text);
    auto decoded = decode_base64url(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size()), c.bytes);
  }
  // "Zh" and "Zm9" have unused low bits that are not zero: "Zg" and "Zh" both carry the byte 'f',
  // and only the first is accepted, so each byte string has a single text. A lone "Z" holds six
  // bits, too few for a byte. The others have padding, the standard alphabet or white space.
  for (std::string_view refused : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9v+A", "Zm/v", "Zm9v Yg", "Zm9v\n"}) {
    EXPECT_FALSE(decode_base64url(refused)) << refused;
  }
}

}  // namespace
}  // namespace vx::ai
