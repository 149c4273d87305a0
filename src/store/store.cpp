/*
 * Checks, reads, replaces and deletes files below the data directory. Functions that take data_dir
 * go through resolve_data_path first and touch the file only when it succeeds; read_file_capped,
 * read_json_capped and write_file_atomic leave that check to their caller. Nothing here takes the
 * data-store lock on its own, so a caller that reads, changes and writes back must hold the guard
 * from lock_data_store throughout. The remaining functions make random identifiers and check
 * identifiers, text fields and whole-word matches.
 */
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "store/uuids.hpp"

namespace vx::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Component-wise prefix test, so that "/data-old" never counts as inside "/data". A trailing
// separator of `base` (an empty last component) is not a component of its own.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  // Both paths are walked in step, so a path shorter than the base fails as soon as it runs out of
  // components.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty() && std::next(b) == base.end()) break;
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  // Equal paths pass too. The test is purely lexical: "/data/../etc" starts with "/data" here,
  // which is why resolve_data_path repeats it on the canonical path.
  return true;
}

// The parent, or nothing for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A root is its own parent_path, so without this test "/" would be returned as the parent of
  // "/".
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// False as well when the metadata cannot be read, so a path that does not exist yet is no link.
bool is_link(const fs::path& path) {
  const auto meta = platform::file_metadata(path, /*follow_links=*/false);
  return meta && meta->kind == platform::FileKind::Symlink;
}

}  // namespace

// Copies of the returned context share one lock and one counter. A second call for the same
// directory makes a separate pair, and the two locks would not exclude each other.
StoreContext StoreContext::create(fs::path data_dir) {
  return StoreContext(std::make_shared<Shared>(std::move(data_dir)));
}

Result<> resolve_data_path(const fs::path& data_dir, const fs::path& path) {
  if (!starts_with_components(path, data_dir)) return fail("The requested path is outside the app data directory.");

  fs::path to_resolve = path;
  // A file about to be created has no canonical form, so its parent is resolved instead. A link to
  // a missing target also lands here; the link test at the end refuses it.
  if (!platform::file_metadata(path, /*follow_links=*/true)) {
    auto parent = parent_of(path);
    if (!parent) return fail("The data path has no parent.");
    to_resolve = std::move(*parent);
  }

  auto canonical = platform::canonical_path(to_resolve);
  if (!canonical) return fail(fmt::format("Cannot resolve the app data path: {}", canonical.error().text()));
  // This relies on data_dir being canonical: if it contained a link, the canonical path would no
  // longer begin with it and files inside would be refused.
  if (!starts_with_components(*canonical, data_dir)) {
    return fail("The app data path points outside its owned directory.");
  }

  // The canonical path is that of the target, so a link to another file inside the directory
  // passes the test above and is caught only here.
  if (is_link(path)) return fail("Linked files cannot be modified through the app data store.");
  return {};
}

Result<json::Value> read_data_file(const fs::path& data_dir, const fs::path& path) {
  VX_RETURN_IF_ERROR(resolve_data_path(data_dir, path));
  return read_json_capped(path);
}

Result<std::string> read_file_capped(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(fmt::format("Cannot read {}: {}", path.string(), file.error().text()));
  auto size = file->size();
  if (!size) return fail(fmt::format("Cannot inspect data file: {}", size.error().text()));
  if (*size > kMaxDataFileBytes) return fail("A data file exceeds the 32 MiB limit.");
  // One byte past the limit tells a file that grew since its size was read.
  auto bytes = file->read_up_to(kMaxDataFileBytes + 1);
  if (!bytes) return fail(fmt::format("Cannot read data file: {}", bytes.error().text()));
  if (bytes->size() > kMaxDataFileBytes) return fail("A data file exceeds the 32 MiB limit.");
  // The limit is tested before the mark is dropped, so its three bytes count: a file of exactly
  // 33,554,432 bytes with a mark yields 33,554,429.
  if (bytes->starts_with(kByteOrderMark)) bytes->erase(0, kByteOrderMark.size());
  return std::move(*bytes);
}

Result<json::Value> read_json_capped(const fs::path& path) {
  VX_ASSIGN_OR_RETURN(std::string bytes, read_file_capped(path));
  return json_error_message(json::parse_strict(bytes), path);
}

Result<json::Value> json_error_message(std::expected<json::Value, json::ParseError> parsed, const fs::path& path) {
  if (parsed) return std::move(*parsed);
  // File names may hold bytes that are not UTF-8. Only the name goes into the message, not the
  // folder.
  const std::string name = text::to_valid_utf8(path.filename().string());
  return fail(fmt::format("Invalid data in {} at line {}, column {}. The original file was preserved.", name,
                          parsed.error().line, parsed.error().column));
}

Result<std::string> serialize_data_file(const json::Value& record) {
  std::string bytes;
  try {
    bytes = json::write_pretty(record);
  } catch (const std::exception&) {
    return fail("Could not serialize app data.");
  }
  if (bytes.size() > kMaxDataFileBytes) return fail("The data file exceeds the 32 MiB limit.");
  return bytes;
}

Result<> write_json_file(const fs::path& data_dir, const fs::path& path, const json::Value& record) {
  VX_RETURN_IF_ERROR(resolve_data_path(data_dir, path));
  // Serializing comes before any file is touched, so a record that fails or is too large leaves
  // the saved file as it was.
  VX_ASSIGN_OR_RETURN(std::string bytes, serialize_data_file(record));
  return write_file_atomic(path, bytes);
}

Result<> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const auto parent = parent_of(path);
  if (!parent) return fail("The destination has no parent directory.");
  const auto parent_meta = platform::file_metadata(*parent, /*follow_links=*/true);
  if (!parent_meta || parent_meta->kind != platform::FileKind::Directory) {
    return fail("The destination directory does not exist.");
  }
  // A replacing move would swap the link itself for a plain file and leave its target unchanged.
  if (is_link(path)) return fail("Cannot overwrite a linked destination file.");

  // The temporary file sits beside the destination so that the move stays within one file system;
  // the random name keeps two writers apart.
  const fs::path temp = *parent / fmt::format(".voxtane-{}.tmp", new_record_id());
  auto file = platform::File::create_new(temp);
  if (!file) return fail(fmt::format("Cannot create a temporary data file: {}", file.error().text()));

  // From here on the temporary file is ours; every failure removes it and leaves the destination.
  auto abandon = [&temp](std::string message) {
    (void)platform::remove_file(temp);
    return fail(std::move(message));
  };
  if (auto written = file->write_all(bytes); !written) {
    return abandon(fmt::format("Cannot save data: {}", written.error().text()));
  }
  // The bytes must reach the disk before the move, or a crash could leave the final name on an
  // incomplete file.
  if (auto synced = file->sync(); !synced) return abandon(fmt::format("Cannot save data: {}", synced.error().text()));
  if (auto closed = file->close(); !closed) {
    return abandon(fmt::format("Cannot save data: {}", closed.error().text()));
  }
  if (auto moved = platform::rename_replacing(temp, path); !moved) {
    return abandon(fmt::format("Cannot replace the saved file: {}", moved.error().text()));
  }
  // The move is on the disk only once the folder's entries are.
  if (auto synced = platform::sync_directory(*parent); !synced) {
    // The temporary name is gone by now, so there is nothing to abandon: the new bytes are in
    // place but may not outlast a crash.
    return fail(fmt::format("Cannot replace the saved file: {}", synced.error().text()));
  }
  return {};
}

Result<> remove_data_file(const fs::path& data_dir, const fs::path& path) {
  VX_RETURN_IF_ERROR(resolve_data_path(data_dir, path));
  if (auto removed = platform::remove_file(path); !removed && !removed.error().not_found()) {
    return fail(fmt::format("Cannot remove app-owned dictation data: {}", removed.error().text()));
  }
  return {};
}

Result<PoisonableLock::Guard> lock_data_store(PoisonableLock& lock) { return lock.lock(); }

std::string new_record_id() {
  std::array<std::byte, 16> bytes;
  platform::fill_random(bytes);
  // The masks keep the low bits: 0xAB becomes 0x4B in byte 6 and 0xFF becomes 0xBF in byte 8,
  // which leaves 122 random bits.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  return hex_lower(bytes);
}

std::string new_hyphenated_uuid() {
  std::string id = new_record_id();
  // Each position counts the hyphens already inserted (8, 12+1, 16+2, 20+3), so the order must
  // stay ascending.
  for (std::size_t at : {8u, 13u, 18u, 23u}) id.insert(at, 1, '-');
  return id;
}

std::string format_utc_timestamp() { return format_rfc3339_utc(now_utc()); }

Result<> check_record_id(std::string_view id) {
  const bool valid = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return fail("Invalid record identifier.");
  return {};
}

Result<> check_text_field(std::string_view label, std::string_view text) {
  if (text.size() > kMaxTextFieldBytes || text.find('\0') != std::string_view::npos) {
    return fail(fmt::format("{} exceeds the 2 MiB text limit or contains a null character.", label));
  }
  return {};
}

bool contains_word_ci(std::string_view text, std::string_view phrase) {
  const std::string haystack = text::to_lower(text);
  const std::string needle = text::to_lower(phrase);
  // An empty needle would be found at offset 0 and could count as a match.
  if (needle.empty()) return false;
  std::size_t from = 0;
  while (from <= haystack.size()) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string::npos) return false;
    const std::size_t end = at + needle.size();
    const bool clear_before = at == 0 || !text::is_alphanumeric(text::decode_before(haystack, at).code_point);
    const bool clear_after = end == haystack.size() || !text::is_alphanumeric(text::decode_at(haystack, end).code_point);
    if (clear_before && clear_after) return true;
    // One character on, not past the rejected occurrence: a counting occurrence may overlap it.
    from = at + text::decode_at(haystack, at).length;
  }
  return false;
}

}  // namespace vx::store
