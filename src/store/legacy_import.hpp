#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/store.hpp"

// The one-time import of the former product's data folder into the data directory. Each folder
// is imported once: a marker in "migrations" records it; a failed run leaves no marker and is
// tried again at the next start, adding only what is still missing.
namespace vx::store {

// The former product's data folder; the data directory may never be a folder of this name.
inline constexpr std::string_view kLegacyDataFolder = "BrindlecourtData";

struct LegacyImportReport {
  std::uint64_t meetingsImported = 0;
  bool settingsImported = false;
  std::uint64_t trainingSessionsImported = 0;
  std::uint64_t vocabularyImported = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const LegacyImportReport&, const LegacyImportReport&) = default;
};

// A vocabulary entry of the former product: its config's pieces and its glossary.
struct LegacyVocabularyEntry {
  std::string heard;
  std::string written;
  bool enabled = true;
  friend bool operator==(const LegacyVocabularyEntry&, const LegacyVocabularyEntry&) = default;
};

// One meeting of the former index as it goes into the meeting library; paths already resolved.
struct LegacyMeeting {
  std::string id;
  std::string title;
  std::string created_at;
  double duration_seconds = 0;
  std::string status;
  std::optional<std::string> error;
  std::string transcript;
  std::string notes;
  std::optional<std::filesystem::path> audio;
  std::optional<std::filesystem::path> microphone_audio;
  std::optional<std::filesystem::path> system_audio;
  std::optional<std::filesystem::path> source_media;
  bool has_audio = false;
};

// One recorded dictation of the former product as it goes into the history.
struct LegacyDictation {
  std::string id;
  std::string created_at;
  std::string raw;
  std::string published;
};

// The writers of the subsystems that own vocabulary, meetings and dictations, which the store
// cannot reach itself; the start-up fills them in.
class LegacyRecordWriter {
 public:
  virtual ~LegacyRecordWriter() = default;
  virtual bool vocabulary_exists() = 0;
  // Saves the entries as the whole vocabulary; the number saved.
  [[nodiscard]] virtual Result<std::size_t> save_vocabulary(std::vector<LegacyVocabularyEntry> entries) = 0;
  // Whether the meeting's record file exists; the texts of the id and path checks.
  [[nodiscard]] virtual Result<bool> meeting_exists(std::string_view id) = 0;
  [[nodiscard]] virtual Result<> save_meeting(const LegacyMeeting& meeting) = 0;
  virtual bool dictation_exists(std::string_view id) = 0;
  [[nodiscard]] virtual Result<> save_dictation(const LegacyDictation& dictation) = 0;
};

// 64-bit FNV-1a over the bytes, as 16 lower-case hexadecimal digits.
std::string legacy_hash(std::string_view text);

// The former product's folders that exist, in import order: "BrindlecourtData" in the per-user
// data folder, then "Brindlecourt" in the per-user configuration folder.
std::vector<std::filesystem::path> legacy_import_candidates();

// Imports one former folder; an empty report when its marker exists already.
[[nodiscard]] Result<LegacyImportReport> import_legacy_data(const StoreContext& store,
                                                            const std::filesystem::path& former,
                                                            LegacyRecordWriter& writer);

// Imports every candidate in order; the first failure's text, or none.
std::optional<std::string> import_former_product_data(const StoreContext& store, LegacyRecordWriter& writer);

}  // namespace vx::store
