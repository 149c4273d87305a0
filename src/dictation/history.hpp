#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

// The dictation history: one JSON record per dictation in the "dictations" folder, named by its
// id and ".json".
namespace vx::dictation {

inline constexpr std::size_t kMaxHistoryListing = 100;
inline constexpr std::size_t kHistoryScanLimit = 20'000;
inline constexpr std::string_view kHistoryFolder = "dictations";

// One stored dictation; the members in the order of the file.
struct DictationRecord {
  std::string id;
  std::string createdAt;
  std::string raw;
  std::string published;
  std::optional<std::string> targetApp;
  std::optional<std::string> preModelText;
  std::optional<std::string> publicationStage;
  std::optional<std::string> guardReason;
  std::optional<std::string> cleanupStatus;
  bool incomplete = false;  // `recognitionCompleteness` "incomplete", else "complete"
  std::vector<std::string> recognitionWarnings;

  friend bool operator==(const DictationRecord&, const DictationRecord&) = default;
};

// What the listing reads of each record before it keeps one: `id` and `createdAt`.
struct DictationHeader {
  std::string id;
  std::string created_at;
  UtcTime created;
};

// One file found by the full scan.
struct HistoryEntry {
  std::string id;
  std::filesystem::path path;
};

// The newest records and, when some files could not be listed, why: the unreadable files are
// skipped (and left on disk) rather than hiding every other record.
struct DictationListing {
  std::vector<DictationRecord> records;
  std::optional<std::string> problem;
};

// The data directory's "dictations" folder and the file of one id in it.
std::filesystem::path dictation_folder(const store::StoreContext& store);
std::filesystem::path dictation_record_path(const store::StoreContext& store, std::string_view id);

// The record with all eleven members, absent texts as null.
[[nodiscard]] Result<json::Value> write_dictation_record_value(const DictationRecord& record);

// Writes the record's pretty file at `path` (atomically, replacing one of the same id). The caller
// holds the data-store lock.
[[nodiscard]] Result<> store_dictation_record(const store::StoreContext& store, const std::filesystem::path& path,
                                              const DictationRecord& record);

// The whole record of `id`, its id and its two texts checked. The caller has checked the id and
// holds the data-store lock.
[[nodiscard]] Result<DictationRecord> load_dictation_record(const store::StoreContext& store, std::string_view id);

// check_record_id, then the record read under the data-store lock, released before it returns.
[[nodiscard]] Result<DictationRecord> load_dictation_record_locked(const store::StoreContext& store,
                                                                   std::string_view id);

// The header of one record file.
[[nodiscard]] Result<DictationHeader> read_dictation_file(const store::StoreContext& store,
                                                          const std::filesystem::path& path);

// The newest records, newest first (equal times: greater id first), at most `limit` and never
// more than 100; empty at once for 0. Takes the data-store lock itself. A file that cannot be
// listed is skipped and named in `problem`; past 20,000 files the newest of those read are kept.
[[nodiscard]] Result<DictationListing> list_dictation_history(const store::StoreContext& store, std::size_t limit);

// Every record file in directory order; the first bad file is the error. The caller holds the
// data-store lock.
[[nodiscard]] Result<std::vector<HistoryEntry>> scan_dictation_history(const store::StoreContext& store);

inline constexpr std::string_view kHistoryChangedEvent = "dictation-history-changed";

}  // namespace vx::dictation
