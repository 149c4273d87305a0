/*
 * Copies settings, vocabulary, meetings and recorded dictations from a former data folder into the
 * current store. Each folder is handled in that order, and what the store already has is skipped.
 * A marker named after the folder's canonical path is written last, so a run that fails part-way
 * leaves no marker and can be repeated. Repeating works because new ids are hashes of former ids
 * and file paths, which come out the same each time.
 */
#include "store/legacy_import.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "store/data_dir.hpp"
#include "store/settings.hpp"
#include "store/settings_file.hpp"

namespace vx::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyConfigFolder = "Brindlecourt";

// The member whose name equals `name` ignoring ASCII case; of several, the first in ascending key
// order. Nothing for a non-object.
const json::Value* member_ci(const json::Value& object, std::string_view name) {
  // Lets the readers below take any JSON value: a list item that is a number simply has no
  // members.
  if (!object.is_object()) return nullptr;
  const json::Value* found = nullptr;
  std::string found_key;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!text::equals_ascii_ci(it.key(), name)) continue;
    // Comparing the keys makes the choice independent of the object's own order: of "title" and
    // "Title", the latter wins because capitals sort first.
    if (found == nullptr || it.key() < found_key) {
      found = &it.value();
      found_key = it.key();
    }
  }
  return found;
}

// A missing member and one of another type both read as empty text, so callers cannot tell them
// apart.
std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member_ci(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Nothing stands for absent or not a boolean, which lets callers keep a default instead of taking
// it for false.
std::optional<bool> bool_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member_ci(object, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::string trim(std::string_view text) { return std::string(text::trim(text)); }

// Looks at the entry itself, so a dangling link counts as present: the import then fails on
// reading it instead of passing it over.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// "AutoStopSilenceSeconds": 1 to 30 seconds; 0 means the shortest, anything unusable 2.
std::uint32_t auto_stop_seconds(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 2;
  const double seconds = value->get<double>();
  // Negative and fractional values are the unusable ones: -3 and 2.5 both give 2.
  if (seconds < 0 || seconds != std::floor(seconds)) return 2;
  if (seconds == 0) return 1;
  // The limit is applied before the cast, because converting a double beyond the integer's range
  // is undefined. 12 gives 12 and 45 gives 30.
  return seconds > 30 ? 30 : static_cast<std::uint32_t>(seconds);
}

// Starts from the defaults and replaces a setting just where the former file holds a usable value
// for it.
Settings settings_from_config(const json::Value& config) {
  Settings settings = default_settings();
  if (const json::Value* hotkey = member_ci(config, "Hotkey"); hotkey != nullptr && hotkey->is_string()) {
    std::string keys = hotkey->get<std::string>();
    // "Ctrl + Space" becomes "Ctrl+Space".
    std::erase(keys, ' ');
    settings.hotkey = std::move(keys);
  }
  if (const json::Value* mode = member_ci(config, "HotkeyMode"); mode != nullptr) {
    // The mode is accepted as the number 1 or by its name; other values leave the default.
    const bool hold = (mode->is_number_integer() && mode->get<std::int64_t>() == 1) ||
                      (mode->is_string() && mode->get<std::string>() == "HoldToTalk");
    if (hold) settings.hotkeyMode = HotkeyMode::Hold;
  }
  if (auto launch = bool_member(config, "LaunchAtLogin")) settings.launchAtLogin = *launch;
  if (auto cues = bool_member(config, "PlayAudioCues")) settings.audioCues = *cues;
  // An absent member does not equal false, so the default cleanup mode changes only on an explicit
  // false.
  if (bool_member(config, "EnableTextCleanup") == false) settings.cleanupMode = CleanupMode::Original;
  // The number of seconds is ignored unless automatic stopping was switched on.
  if (bool_member(config, "AutoStopAfterSilence") == true) {
    settings.autoStopSeconds = auto_stop_seconds(member_ci(config, "AutoStopSilenceSeconds"));
  }
  return settings;
}

// Merges two sources, the configuration's text first and the glossary file second. A glossary
// entry whose heard word is already listed, ignoring ASCII case, is dropped, so the configuration
// wins.
Result<std::vector<LegacyVocabularyEntry>> legacy_vocabulary(const fs::path& former,
                                                             const std::optional<json::Value>& config) {
  std::vector<LegacyVocabularyEntry> entries;
  const std::string custom = config ? text_member(*config, "CustomVocabulary") : std::string();
  if (!custom.empty()) {
    std::string_view rest = custom;
    for (;;) {
      // Without a further semicolon the end is npos and the piece is the whole rest. A trailing
      // semicolon leaves an empty piece, which is skipped for want of an equals sign.
      const std::size_t end = rest.find(';');
      const std::string_view piece = rest.substr(0, end);
      // The first equals sign splits the piece: "foo = Foo; a=b=c; bar" gives foo to Foo and a to
      // b=c, while "bar" is skipped.
      if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
        std::string heard = trim(piece.substr(0, equals));
        std::string written = trim(piece.substr(equals + 1));
        if (!heard.empty() && !written.empty()) entries.push_back({std::move(heard), std::move(written), true});
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  const fs::path glossary_file = former / "glossary.json";
  if (entry_exists(glossary_file)) {
    // A glossary that exists but cannot be read fails the import, so the marker is not written and
    // the words are not silently given up.
    VX_ASSIGN_OR_RETURN(json::Value glossary, read_json_capped(glossary_file));
    const json::Value* list = member_ci(glossary, "entries");
    if (list != nullptr && list->is_array()) {
      for (const json::Value& item : *list) {
        std::string heard = text_member(item, "heard");
        std::string meant = text_member(item, "meant");
        if (trim(heard).empty() || trim(meant).empty()) continue;
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const LegacyVocabularyEntry& entry) {
          return text::equals_ascii_ci(entry.heard, heard);
        });
        if (known) continue;
        const std::string status = text::ascii_lower(text_member(item, "status"));
        // An entry with a scope or another status is still imported, but switched off.
        const bool enabled = text_member(item, "scope").empty() &&
                             (status == "active" || status == "approved" || status == "confirmed");
        entries.push_back({std::move(heard), std::move(meant), enabled});
      }
    }
  }
  return entries;
}

// "Status" values of work the former product had not finished.
bool legacy_status_interrupted(const json::Value* status) {
  // The status may be stored as a number or as a name; a missing one, or one of another type,
  // counts as not interrupted.
  if (status == nullptr) return false;
  if (status->is_number_integer()) {
    const auto value = status->get<std::int64_t>();
    return value == 0 || value == 1 || value == 3;
  }
  if (!status->is_string()) return false;
  const std::string& text = status->get_ref<const std::string&>();
  return text == "Recording" || text == "Transcribing" || text == "ProcessingNotes";
}

// An empty text is no path; a relative one lies in the former "meetings" folder.
std::optional<fs::path> legacy_meeting_path(const fs::path& former, const std::string& text) {
  if (text.empty()) return std::nullopt;
  fs::path path(text);
  // Absolute paths are kept as stored, so the audio may lie outside the former folder.
  if (path.is_absolute()) return path;
  return former / "meetings" / path;
}

// Seconds from start to end with fractions; 0 when either is no RFC 3339 time or the end comes first.
double legacy_duration(const std::string& started, const std::string& ended) {
  const auto start = parse_rfc3339(started);
  const auto end = parse_rfc3339(ended);
  if (!start || !end || *end < *start) return 0;
  // Whole seconds are subtracted before the conversion, which keeps the fraction exact enough
  // beside large clock values. The nanosecond part may be negative: from 10.9 to 12.1 it is 2 -
  // 0.8 = 1.2.
  return static_cast<double>(end->seconds - start->seconds) +
         (static_cast<double>(end->nanoseconds) - static_cast<double>(start->nanoseconds)) / 1e9;
}

// Cannot report a failure: unusable members become empty texts, absent paths or a duration of 0.
// The id arrives already hashed.
LegacyMeeting legacy_meeting(const fs::path& former, const json::Value& item, std::string id) {
  LegacyMeeting meeting;
  meeting.id = std::move(id);
  meeting.title = text_member(item, "Title");
  if (trim(meeting.title).empty()) meeting.title = "Imported meeting";
  meeting.created_at = text_member(item, "StartedAtUtc");
  meeting.duration_seconds = legacy_duration(meeting.created_at, text_member(item, "EndedAtUtc"));
  meeting.transcript = text_member(item, "RawTranscript");
  meeting.notes = text_member(item, "ProcessedNotes");
  // An interrupted status outranks the texts, though any transcript and notes found are still
  // carried over.
  if (legacy_status_interrupted(member_ci(item, "Status"))) {
    meeting.status = "interrupted";
    meeting.error = "Legacy operation was interrupted. Retry using the original audio.";
  } else {
    // The furthest stage with a result decides: a meeting with both notes and a transcript is
    // "processed".
    meeting.status = !meeting.notes.empty() ? "processed" : !meeting.transcript.empty() ? "transcribed" : "ready";
  }
  meeting.audio = legacy_meeting_path(former, text_member(item, "AudioPath"));
  meeting.microphone_audio = legacy_meeting_path(former, text_member(item, "MicrophoneAudioPath"));
  meeting.system_audio = legacy_meeting_path(former, text_member(item, "DesktopAudioPath"));
  meeting.source_media = legacy_meeting_path(former, text_member(item, "SourceMediaPath"));
  std::error_code error;
  // Depends on the main audio path alone; the separate microphone and system files do not count,
  // and a failed check reads as no audio.
  meeting.has_audio = meeting.audio && fs::exists(*meeting.audio, error);
  return meeting;
}

// The former meeting index; each meeting not yet in the library is written. The number written.
Result<std::uint64_t> import_legacy_meetings(const fs::path& former, LegacyRecordWriter& writer) {
  const fs::path index = former / "meetings" / "sessions.json";
  if (!entry_exists(index)) return 0;
  VX_ASSIGN_OR_RETURN(json::Value sessions, read_json_capped(index));
  if (!sessions.is_array()) {
    // Valid JSON of the wrong shape is presented as a parse error at position 1, 1, so it goes
    // through the same message function, with the file's path.
    auto invalid = json_error_message(std::unexpected(json::ParseError{"expected an array", 1, 1}), index);
    return fail(std::move(invalid).error());
  }
  // Tested before the loop, so an index that is too long imports no meeting at all; exactly 20,000
  // entries pass.
  if (sessions.size() > 20'000) return fail("The legacy meeting index exceeds 20,000 entries.");
  std::uint64_t written = 0;
  for (const json::Value& item : sessions) {
    const std::string former_id = text_member(item, "Id");
    // Without an identifier a repeated run could not recognise the meeting. Those saved earlier in
    // the loop stay and are skipped next time.
    if (former_id.empty()) return fail("A legacy meeting is missing its identifier. Original data was preserved.");
    std::string id = "legacy-" + legacy_hash(former_id);
    VX_ASSIGN_OR_RETURN(bool exists, writer.meeting_exists(id));
    // Leaves a meeting from an earlier run untouched and out of the count.
    if (exists) continue;
    VX_RETURN_IF_ERROR(writer.save_meeting(legacy_meeting(former, item, std::move(id))));
    ++written;
  }
  return written;
}

// "TimestampUtc" as stored when it is an RFC 3339 time, which the history requires; else the
// file's own modification time, so that the dictation is still listed.
Result<std::string> legacy_dictation_time(const fs::path& file, const std::string& stored) {
  if (parse_rfc3339(stored)) return stored;
  auto opened = platform::File::open_read(file);
  if (!opened) {
    return fail(fmt::format("Cannot read {}: {}", text::to_valid_utf8(file.string()), opened.error().text()));
  }
  auto status = opened->status();
  if (!status) return fail(fmt::format("Cannot inspect data file: {}", status.error().text()));
  const auto [seconds, nanoseconds] = status->modified;
  return format_rfc3339_utc(UtcTime{seconds, static_cast<std::uint32_t>(nanoseconds)});
}

// The former recorded dictations ("training/sessions"); each not yet in the history is written.
// The number written.
Result<std::uint64_t> import_legacy_training_sessions(const fs::path& former, const std::string& former_text,
                                                      LegacyRecordWriter& writer) {
  // The folder is optional, and its absence counts as zero dictations.
  const fs::path folder = former / "training" / "sessions";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return 0;
  fs::directory_iterator it(folder, error);
  if (error) return fail(fmt::format("Cannot read legacy training sessions: {}", error.message()));
  const std::string folder_hash = legacy_hash(former_text);
  std::uint64_t written = 0;
  std::size_t looked_at = 0;
  // Entries that are skipped count towards the 2,000 too. A failed increment turns the iterator
  // into the end, so the check after the loop is what reports it.
  for (const fs::directory_iterator end; it != end && looked_at < 2'000; it.increment(error), ++looked_at) {
    if (error) return fail(fmt::format("Cannot read a legacy training session: {}", error.message()));
    const fs::path file = it->path();
    std::error_code missing;
    // This existence check follows links, so a dangling one is passed over instead of failing the
    // read.
    if (file.extension() != ".json" || !fs::exists(file, missing)) continue;
    VX_ASSIGN_OR_RETURN(json::Value session, read_json_capped(file));
    LegacyDictation dictation;
    dictation.raw = text_member(session, "Raw");
    dictation.published = text_member(session, "Refined");
    // Both texts are checked before anything is saved; one that fails ends the import, while
    // dictations saved earlier remain.
    VX_RETURN_IF_ERROR(check_text_field("Legacy raw dictation", dictation.raw));
    VX_RETURN_IF_ERROR(check_text_field("Legacy published dictation", dictation.published));
    // Built from the former folder and the file's full path, so files of the same name in two
    // former folders get different ids and a repeated run finds the same ones.
    dictation.id = "legacy-" + folder_hash + "-" + legacy_hash(file.string());
    if (writer.dictation_exists(dictation.id)) continue;
    // Comes after the existence check, so dictations already imported need no look at the file's
    // time.
    VX_ASSIGN_OR_RETURN(dictation.created_at, legacy_dictation_time(file, text_member(session, "TimestampUtc")));
    VX_RETURN_IF_ERROR(writer.save_dictation(dictation));
    ++written;
  }
  if (error) return fail(fmt::format("Cannot read a legacy training session: {}", error.message()));
  return written;
}

// Compares whole components, so /a/bc is not inside /a/b; a path counts as inside itself.
bool inside(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

std::optional<fs::path> config_base() {
  for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !fs::path(value).is_absolute()) continue;
    // XDG_CONFIG_HOME names the configuration folder itself, while HOME needs ".config" added. An
    // empty or relative value was passed over above.
    return std::string_view(name) == "HOME" ? fs::path(value) / ".config" : fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

// 64-bit FNV-1a, which relies on unsigned multiplication wrapping around. Ids and marker names are
// built from it, so a change to the result would make earlier imports unrecognisable. The output
// is padded to 16 digits; empty text gives cbf29ce484222325.
std::string legacy_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

// Lists just the folders that exist, the data location first, so its records reach the store
// before those of the configuration location.
std::vector<fs::path> legacy_import_candidates() {
  std::vector<fs::path> candidates;
  std::error_code error;
  if (auto base = per_user_data_base(); base && fs::is_directory(*base / kLegacyDataFolder, error)) {
    candidates.push_back(*base / kLegacyDataFolder);
  }
  if (auto base = config_base(); base && fs::is_directory(*base / kLegacyConfigFolder, error)) {
    candidates.push_back(*base / kLegacyConfigFolder);
  }
  return candidates;
}

Result<LegacyImportReport> import_legacy_data(const StoreContext& store, const fs::path& former,
                                              LegacyRecordWriter& writer) {
  // Resolving links gives one folder one marker however it was spelled, and lets the overlap test
  // see its real place.
  auto canonical = platform::canonical_path(former);
  if (!canonical) return fail(fmt::format("Cannot read the legacy data directory: {}", canonical.error().text()));
  const fs::path& data_dir = store.data_dir();
  // Tested in both directions, since either folder could contain the other; equal paths are
  // refused too.
  if (inside(*canonical, data_dir) || inside(data_dir, *canonical)) {
    return fail("Legacy and new app data directories must be separate.");
  }
  const std::string source_root = canonical->string();
  // The marker names the folder by its path as text.
  if (!text::is_valid_utf8(source_root)) return fail("The legacy data directory path is not valid Unicode.");
  const fs::path marker = data_dir / "migrations" / fmt::format("legacy-v1-{}.json", legacy_hash(source_root));
  // A marker means this folder was completed before. The empty report then says that nothing was
  // imported this time, not that the folder held nothing.
  if (platform::file_metadata(marker, /*follow_links=*/false)) return LegacyImportReport{};

  LegacyImportReport report;
  std::optional<json::Value> config;
  if (const fs::path config_file = *canonical / "config.json"; entry_exists(config_file)) {
    VX_ASSIGN_OR_RETURN(config, read_json_capped(config_file));
    // Settings already stored are kept. The former configuration stays loaded either way, as the
    // vocabulary step below reads it.
    if (config->is_object() && !entry_exists(data_dir / "settings.json")) {
      VX_RETURN_IF_ERROR(store_settings(store, settings_from_config(*config)));
      report.settingsImported = true;
    }
  }

  // Vocabulary is all or nothing: if the store has one, the former entries are not merged into it.
  // Meetings and dictations are checked one by one instead.
  if (!writer.vocabulary_exists()) {
    VX_ASSIGN_OR_RETURN(auto vocabulary, legacy_vocabulary(*canonical, config));
    if (!vocabulary.empty()) {
      VX_ASSIGN_OR_RETURN(report.vocabularyImported, writer.save_vocabulary(std::move(vocabulary)));
    }
  }
  VX_ASSIGN_OR_RETURN(report.meetingsImported, import_legacy_meetings(*canonical, writer));
  VX_ASSIGN_OR_RETURN(report.trainingSessionsImported,
                      import_legacy_training_sessions(*canonical, source_root, writer));

  // Keys in ascending order, as every generic value is written.
  json::Value record = json::Value::object();
  record["report"] = json::Value::object();
  record["report"]["meetingsImported"] = report.meetingsImported;
  record["report"]["settingsImported"] = report.settingsImported;
  record["report"]["trainingSessionsImported"] = report.trainingSessionsImported;
  record["report"]["vocabularyImported"] = report.vocabularyImported;
  record["report"]["warnings"] = json::Value::array();
  record["schemaVersion"] = 1;
  record["sourceRoot"] = source_root;
  // Must stay the last step. Each failure above returns before it, so the next run tries again and
  // skips what is already stored.
  VX_RETURN_IF_ERROR(write_json_file(data_dir, marker, record));
  return report;
}

// Stops at the first folder that fails and returns its message; later folders are not tried in
// this call. Nothing means that each folder was imported now or earlier, or that none exists.
std::optional<std::string> import_former_product_data(const StoreContext& store, LegacyRecordWriter& writer) {
  for (const fs::path& former : legacy_import_candidates()) {
    if (auto imported = import_legacy_data(store, former, writer); !imported) return imported.error();
  }
  return std::nullopt;
}

}  // namespace vx::store
