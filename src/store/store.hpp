#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/data_location.hpp"

// The one set of rules for every file of the data directory: paths stay inside it and are never
// links, files are JSON of at most 32 MiB, writes go through a temporary file and one replacing
// move, and read-modify-write sequences hold the data-store lock.
namespace vx::store {

inline constexpr std::uint64_t kMaxDataFileBytes = 33'554'432;
inline constexpr std::size_t kMaxTextFieldBytes = 2'097'152;

// What every poisoned lock of the application answers.
inline constexpr std::string_view kOperationInterrupted =
    "An operation was interrupted. Restart Voxtane before continuing.";

inline constexpr std::string_view kDataStoreLockInterrupted =
    "The data store lock was interrupted. Restart the app before saving.";

// The canonical data directory, the data-store lock and the privacy revision, created once at
// start-up and shared by reference count by every holder of a copy.
class StoreContext {
 public:
  // `data_dir` must be absolute and canonical (the form canonical_path gives).
  static StoreContext create(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return shared_->data_dir; }
  PoisonableLock& data_store_lock() const { return shared_->lock; }
  // Incremented whenever a saved privacy setting changes, learned entries are saved or cleared,
  // or dictation records are deleted.
  std::atomic<std::uint64_t>& privacy_revision() const { return shared_->privacy_revision; }

 private:
  struct Shared {
    explicit Shared(std::filesystem::path dir) : data_dir(std::move(dir)) {}
    std::filesystem::path data_dir;
    PoisonableLock lock{std::string(kDataStoreLockInterrupted)};
    std::atomic<std::uint64_t> privacy_revision{0};
  };
  explicit StoreContext(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Success when `path` may be read or written through the store, else the refusal. Creates nothing.
[[nodiscard]] Result<> resolve_data_path(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// resolve_data_path, then read_json_capped.
[[nodiscard]] Result<json::Value> read_data_file(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& path);

// The bytes of a data file of at most 32 MiB, a leading UTF-8 byte-order mark removed. Does not
// check the path against the data directory.
[[nodiscard]] Result<std::string> read_file_capped(const std::filesystem::path& path);

// read_file_capped, then the strict JSON reader; a reading error becomes the invalid-data text.
[[nodiscard]] Result<json::Value> read_json_capped(const std::filesystem::path& path);

// Passes a successful parse through; a reading error becomes
// "Invalid data in {file} at line {}, column {}. The original file was preserved.".
[[nodiscard]] Result<json::Value> json_error_message(std::expected<json::Value, json::ParseError> parsed,
                                                     const std::filesystem::path& path);

// resolve_data_path, pretty layout, the 32 MiB write limit, write_file_atomic.
[[nodiscard]] Result<> write_json_file(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                                       const json::Value& record);

// The pretty layout of a record, refused above 32 MiB. For writers that check the path themselves.
[[nodiscard]] Result<std::string> serialize_data_file(const json::Value& record);

// Replaces or creates the file with exactly these bytes, or leaves the previous file untouched.
[[nodiscard]] Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// resolve_data_path, then deletes the file; a missing file counts as removed.
[[nodiscard]] Result<> remove_data_file(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// The guard of the data-store lock, or the interrupted-lock text after a holder failed inside.
[[nodiscard]] Result<PoisonableLock::Guard> lock_data_store(PoisonableLock& lock);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_record_id();

// The current time in UTC as RFC 3339 text ("2026-03-04T05:06:07.25Z").
std::string format_utc_timestamp();

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; else "Invalid record identifier.".
[[nodiscard]] Result<> check_record_id(std::string_view id);

// At most 2 MiB and no NUL; else "{label} exceeds the 2 MiB text limit or contains a null character.".
[[nodiscard]] Result<> check_text_field(std::string_view label, std::string_view text);

// True when `phrase` occurs in `text` as a whole word, ignoring case (full Unicode lower-casing).
bool contains_word_ci(std::string_view text, std::string_view phrase);

}  // namespace vx::store
