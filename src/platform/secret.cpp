/*
 * Seals and opens small byte strings with AES-256-GCM under a master key kept in the user's
 * keyring. Each use opens a keyring connection of its own, searches it for stored keys and drops
 * the connection at the end. Sealing takes the first key found, or makes and stores one when there
 * is none; opening tries the found keys in turn. A process-wide mutex covers the search and
 * creation together. Keys, their text form and opened plain bytes are wiped as they are dropped,
 * and failures travel back as SecretFailure values.
 */
#include "platform/secret.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/digest.hpp"
#include "platform/random.hpp"

namespace vx::platform {
namespace {

constexpr std::byte kBlobVersion{1};
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Version, nonce and tag together take 1 + 12 + 16 = 29 bytes, so 10 plain bytes seal to a blob of
// 39.
constexpr std::size_t kBlobOverhead = 1 + kNonceBytes + kTagBytes;

// The schema name and the purpose attribute are what find_master_keys searches by. Changing either
// hides the keys already stored, and blobs sealed under them no longer open.
constexpr const char* kSchemaName = "org.voxtane.SecretProtection";
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "master-key";
constexpr const char* kItemLabel = "Voxtane secret protection key";

// One process makes at most one master key even when two saves race.
std::mutex g_master_key_mutex;

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SchemaDeleter {
  void operator()(SecretSchema* schema) const noexcept { secret_schema_unref(schema); }
};
using Schema = std::unique_ptr<SecretSchema, SchemaDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

struct HashTableDeleter {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Drops one reference on each item and frees the list's links; unique_ptr skips the call for a
// null list, which is how GLib writes an empty one.
struct ItemListDeleter {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A master key that is wiped when dropped.
struct MasterKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  // Moving an array copies it, so the source is wiped here; otherwise a key would stay behind in
  // freed memory when a vector of keys grows.
  MasterKey(MasterKey&& other) noexcept : bytes(other.bytes) { OPENSSL_cleanse(other.bytes.data(), kKeyBytes); }
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), kKeyBytes); }
};

// Declared ahead of its definition because locked_failure calls it; the default argument may
// appear only once, here.
SecretFailure failure(std::string what, GError* error = nullptr);

SecretFailure locked_failure() {
  SecretFailure locked = failure("the default collection is locked");
  locked.locked = true;
  return locked;
}

// Takes ownership of the error: its message is appended after a colon and it is freed, so a caller
// must not touch it afterwards. Null leaves the text alone.
SecretFailure failure(std::string what, GError* error) {
  if (error != nullptr) {
    what += ": ";
    what += error->message;
    g_error_free(error);
  }
  return SecretFailure{std::move(what)};
}

// Everything libsecret and GDBus dispatch for one use runs in a main context of our own on the
// calling thread and is flushed before the use ends, so nothing of it outlives the use or lands on
// the desktop's main loop.
class ThreadContext {
 public:
  // The push belongs to the calling thread and the destructor pops it, so construction and
  // destruction must happen on the same thread.
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    // FALSE means never block: the loop runs what is ready and stops when nothing is left. It must
    // come before the pop, while the context is still the thread's default.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

struct BusDeleter {
  void operator()(GDBusConnection* connection) const noexcept { g_object_unref(connection); }
};
using Bus = std::unique_ptr<GDBusConnection, BusDeleter>;

// One use of the keyring: a Secret Service proxy of its own (not the shared one, so that nothing
// is kept between uses and a later use finds the keyring of that moment). Members are dropped in
// reverse order, the context last.
struct Keyring {
  // Held by pointer because ThreadContext cannot be moved, while a Keyring is moved out of
  // open_keyring. It stays the first member so that the proxies below are released while their
  // context still exists.
  std::unique_ptr<ThreadContext> context = std::make_unique<ThreadContext>();
  Bus bus;
  GObjectPtr<SecretService> service;
  Schema schema;
  Attributes attributes;
};

// Constructing the Keyring pushes its context before the bus and the service are asked for, so
// their callbacks attach to it. An early return releases whatever was opened up to then.
std::expected<Keyring, SecretFailure> open_keyring() {
  Keyring keyring;
  GError* error = nullptr;
  keyring.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!keyring.bus) return std::unexpected(failure("no session bus", error));
  // A session bus that goes away ends the keyring's use, never the process.
  g_dbus_connection_set_exit_on_close(keyring.bus.get(), FALSE);
  keyring.service.reset(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!keyring.service) return std::unexpected(failure("no Secret Service", error));

  keyring.schema.reset(secret_schema_new(kSchemaName, SECRET_SCHEMA_NONE, kPurposeAttribute,
                                         SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
  // The table has no free functions: its key and value are constants of this file that outlive it.
  // The casts only satisfy the C signature.
  keyring.attributes.reset(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(keyring.attributes.get(), const_cast<char*>(kPurposeAttribute),
                      const_cast<char*>(kPurposeValue));
  return keyring;
}

// Upper-case digits give -1 like other foreign characters, matching the lower-case form
// create_master_key writes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key is kept as lower-case hexadecimal text, which every keyring stores faithfully.
std::optional<MasterKey> decode_master_key(SecretValue* value) {
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  // Exactly 64 characters are accepted, so the loop below stays within the text and fills the
  // whole key.
  if (text == nullptr || length != kKeyBytes * 2) return std::nullopt;
  MasterKey key;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    key.bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

// Every readable master key of ours; locked items are passed over rather than unlocked, which
// would ask the user.
std::expected<std::vector<MasterKey>, SecretFailure> find_master_keys(Keyring& keyring) {
  GError* error = nullptr;
  // SEARCH_ALL asks for all matches instead of just one, and LOAD_SECRETS fetches the secrets in
  // the same call. The unlock flag is left out on purpose, as it could bring up a prompt.
  GList* found = secret_service_search_sync(
      keyring.service.get(), keyring.schema.get(), keyring.attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  // The error is tested and not the list, because a null list is also the result of a search
  // without matches.
  if (error != nullptr) return std::unexpected(failure("cannot search the keyring", error));
  ItemList items(found);
  std::vector<MasterKey> keys;
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) continue;
    Value value(secret_item_get_secret(item));
    // An item without a loaded secret, or whose text does not decode, is skipped and does not fail
    // the search.
    if (!value) continue;
    if (auto key = decode_master_key(value.get())) keys.push_back(std::move(*key));
  }
  return keys;
}

// Call it with g_master_key_mutex held and only after a search found no key, as protect does; it
// does not look for an existing one.
std::expected<MasterKey, SecretFailure> create_master_key(Keyring& keyring) {
  GError* error = nullptr;
  // An alias with no collection assigned gives null without an error, which failure accepts.
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      keyring.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) return std::unexpected(failure("the keyring has no default collection", error));
  // Creating an item in a locked collection would ask the user to unlock it.
  if (secret_collection_get_locked(collection.get())) return std::unexpected(locked_failure());

  MasterKey key;
  fill_random(std::as_writable_bytes(std::span(key.bytes)));
  std::string text = hex_lower(std::span<const std::uint8_t>(key.bytes.data(), key.bytes.size()));
  Value value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  // secret_value_new has made its own copy, so the hexadecimal text can be wiped at once.
  OPENSSL_cleanse(text.data(), text.size());
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), keyring.schema.get(),
                                                      keyring.attributes.get(), kItemLabel, value.get(),
                                                      SECRET_ITEM_CREATE_NONE, nullptr, &error));
  // The key is returned only after the keyring has stored it, so no blob is sealed under a key
  // that would be lost.
  if (!item) return std::unexpected(failure("cannot store the master key", error));
  return key;
}

// Writes the blob in place. For 10 plain bytes the version is at 0, the nonce at 1 to 12, the
// ciphertext at 13 to 22 and the tag at 23 to 38. The version byte goes in first with a null
// output, which marks it as authenticated but not encrypted data; the tag can be read only after
// the final step.
std::expected<std::vector<std::byte>, SecretFailure> seal(const MasterKey& key, std::span<const std::byte> plain) {
  std::vector<std::byte> blob(kBlobOverhead + plain.size());
  blob[0] = kBlobVersion;
  // Each blob needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key.
  fill_random(std::span(blob).subspan(1, kNonceBytes));
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + 1);
  auto* out = reinterpret_cast<unsigned char*>(blob.data() + 1 + kNonceBytes);
  // GCM adds no padding, so the ciphertext is as long as the plain bytes and the tag follows
  // directly.
  auto* tag = out + plain.size();
  Cipher context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The version byte is authenticated with the ciphertext, so no other format can pass as this one.
  const bool sealed =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(blob.data()), 1) ==
          1 &&
      EVP_EncryptUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!sealed) return std::unexpected(failure("the cipher failed"));
  return blob;
}

// The blob must hold at least kBlobOverhead bytes, or the subtraction wraps; unprotect checks this
// first. A blob of 39 bytes gives a length of 10.
std::optional<SecretBytes> open_blob(const MasterKey& key, std::span<const std::byte> blob) {
  const std::size_t length = blob.size() - kBlobOverhead;
  std::vector<unsigned char> plain(length);
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  const auto* in = nonce + kNonceBytes;
  // A copy is needed because the control call takes a pointer to non-const data.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(in + length, kTagBytes, tag.begin());
  Cipher context(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(blob.data()), 1) ==
          1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &written, in, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &written) == 1;
  std::optional<SecretBytes> result;
  // Decrypted bytes count only once the final step has verified the tag; under a wrong key the
  // result stays empty.
  if (opened) result.emplace(std::as_bytes(std::span(plain)));
  // Needed on both paths: SecretBytes has its own copy, and a failed attempt leaves unverified
  // output here.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

}  // namespace

SecretBytes::SecretBytes(std::span<const std::byte> bytes) : bytes_(bytes.begin(), bytes.end()) {}
SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(std::as_bytes(std::span(bytes))) {}
// The clear makes sure the source reads as empty after the move.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Must precede the move, which may free the old buffer with its contents intact.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}
SecretBytes::~SecretBytes() { wipe(); }
void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// The lock spans search and creation, so a second caller waits and then finds the key the first
// one stored.
std::expected<std::vector<std::byte>, SecretFailure> protect(std::span<const std::byte> plain) {
  std::lock_guard lock(g_master_key_mutex);
  auto keyring = open_keyring();
  if (!keyring) return std::unexpected(std::move(keyring).error());
  auto keys = find_master_keys(*keyring);
  if (!keys) return std::unexpected(std::move(keys).error());
  if (!keys->empty()) return seal(keys->front(), plain);
  auto created = create_master_key(*keyring);
  if (!created) return std::unexpected(std::move(created).error());
  return seal(*created, plain);
}

// Repeats the collection checks of create_master_key without making a key; the two must change
// together for the answer to hold.
std::expected<void, SecretFailure> check_protection_ready() {
  std::lock_guard lock(g_master_key_mutex);
  auto keyring = open_keyring();
  if (!keyring) return std::unexpected(std::move(keyring).error());
  auto keys = find_master_keys(*keyring);
  if (!keys) return std::unexpected(std::move(keys).error());
  if (!keys->empty()) return {};
  GError* error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      keyring->service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) return std::unexpected(failure("the keyring has no default collection", error));
  if (secret_collection_get_locked(collection.get())) return std::unexpected(locked_failure());
  return {};
}

std::expected<SecretBytes, SecretFailure> unprotect(std::span<const std::byte> blob) {
  // The size is tested first, so blob[0] exists and open_blob can subtract the overhead.
  if (blob.size() < kBlobOverhead || blob[0] != kBlobVersion) {
    return std::unexpected(failure("not a protected blob of this version"));
  }
  auto keyring = open_keyring();
  if (!keyring) return std::unexpected(std::move(keyring).error());
  auto keys = find_master_keys(*keyring);
  if (!keys) return std::unexpected(std::move(keys).error());
  if (keys->empty()) return std::unexpected(failure("no master key in the keyring"));
  // Two processes may each have made a key in a race; the blob opens under the one that sealed it.
  for (const MasterKey& key : *keys) {
    // A key that did not seal this blob fails the tag check and yields nothing, so the loop moves
    // on to the next.
    if (auto plain = open_blob(key, blob)) return std::move(*plain);
  }
  return std::unexpected(failure("the blob does not open under this user's key"));
}

}  // namespace vx::platform
