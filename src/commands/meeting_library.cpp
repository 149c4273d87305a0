/*
 * Carries out the meeting library's commands: listing, reading, cancelling, deleting and editing
 * stored meetings, and counting, renaming and switching the speaker labels in their transcripts.
 * Edits go through edit_meeting, which loads, checks, changes and saves a record under the
 * data-store lock. Deletion refuses an active recording, cancels running work, and then under the
 * same lock removes audio, history and finally the record. Calls share the library's revision
 * counter, its table of running operations and the remembered set of skipped files.
 */
#include "commands/meeting_library.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "meetings/operations.hpp"
#include "meetings/transcript.hpp"
#include "platform/files.hpp"
#include "store/data_dir.hpp"
#include "store/store.hpp"

namespace vx::commands {

namespace {

namespace fs = std::filesystem;
using meetings::MeetingDetail;
using meetings::MeetingRecord;

// Splits at newlines only, so a carriage return stays on its line, and empty lines are kept: a
// text ending in a newline gives an empty last line. The views point into the given text, which
// must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string skipped_text(const meetings::SkippedMeetingFile& file) {
  return fmt::format("The meeting file {} could not be listed and was left untouched: {}", file.name, file.error);
}

// Shows a set of unreadable record files once: every listing names them on standard error, the
// state's error only when the set changed since the last listing.
void report_skipped(const MeetingLibraryHost& host, const std::vector<meetings::SkippedMeetingFile>& skipped) {
  for (const meetings::SkippedMeetingFile& file : skipped) fmt::print(stderr, "{}\n", skipped_text(file));
  // Stays true when there is no remembered set or it cannot be locked, so the error is then
  // published again rather than lost.
  bool changed = true;
  if (host.shown_skipped) {
    if (auto shown = host.shown_skipped->lock()) {
      // An empty set is remembered too. If a file fails, is mended and fails again, a listing made
      // in between clears the memory and the second failure is published.
      changed = **shown != skipped;
      **shown = skipped;
    }
  }
  if (skipped.empty() || !changed || !host.publish_error) return;
  std::string error;
  for (const meetings::SkippedMeetingFile& file : skipped) {
    if (!error.empty()) error += ' ';
    error += skipped_text(file);
  }
  host.publish_error(std::move(error));
}

void publish(const MeetingLibraryHost& host) {
  if (host.publish) host.publish();
}

// Without a source for the active meeting nothing is refused, while a source that fails stops the
// command with its error.
Result<> refuse_active_recording(const MeetingLibraryHost& host, std::string_view id, std::string_view refusal) {
  if (!host.active_meeting_id) return {};
  VX_ASSIGN_OR_RETURN(const std::optional<std::string> active, host.active_meeting_id());
  if (active && *active == id) return fail(std::string(refusal));
  return {};
}

// Removes one owned file when it is a regular file; a missing one counts as removed.
Result<> remove_owned_audio(const fs::path& data_dir, const fs::path& path) {
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  // Links are not followed, so a symbolic link in the place of an audio file is judged as a link
  // and left alone by the kind test below, as a folder is.
  const auto meta = platform::file_metadata(path, /*follow_links=*/false);
  if (!meta) {
    if (meta.error().not_found()) return {};
    return fail(fmt::format("{}{}", kCannotRemoveAudio, meta.error().text()));
  }
  if (meta->kind != platform::FileKind::Regular) return {};
  // The file may vanish between the look and the removal, and that counts as removed too.
  if (auto removed = platform::remove_file(path); !removed && !removed.error().not_found()) {
    return fail(fmt::format("{}{}", kCannotRemoveAudio, removed.error().text()));
  }
  return {};
}

// The history folder's own files: every result file, and the temporary file of a result write
// that a crash cut short (it would otherwise keep the folder, and the meeting, forever). Anything
// else stays, and then the folder's removal fails.
bool is_owned_history_file(const fs::path& entry) {
  return entry.extension() == ".json" || store::is_abandoned_write_name(entry.filename().string());
}

Result<> remove_history(const fs::path& data_dir, const fs::path& folder) {
  const auto meta = platform::file_metadata(folder, /*follow_links=*/true);
  if (!meta || meta->kind != platform::FileKind::Directory) return {};
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, folder));
  // The names are collected before anything is removed, because it is unspecified whether a
  // directory iterator notices changes made during its walk.
  std::vector<fs::path> entries;
  {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // The error_code forms report through the variable instead of throwing; a failed step ends the
    // loop and is returned just after it.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(it->path());
    if (error) return fail(fmt::format("{}{}", meetings::kCannotInspectHistory, error.message()));
  }
  for (const fs::path& entry : entries) {
    VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, entry));
    const auto entry_meta = platform::file_metadata(entry, /*follow_links=*/false);
    if (!entry_meta) {
      if (entry_meta.error().not_found()) continue;
      return fail(fmt::format("{}{}", meetings::kCannotInspectHistory, entry_meta.error().text()));
    }
    if (entry_meta->kind != platform::FileKind::Regular || !is_owned_history_file(entry)) continue;
    if (auto removed = platform::remove_file(entry); !removed) {
      return fail(fmt::format("{}{}", meetings::kCannotRemoveHistory, removed.error().text()));
    }
  }
  std::error_code error;
  // This removal is not recursive: a folder that still holds something is refused, so a foreign
  // file stops the deletion here, while the record still exists.
  fs::remove(folder, error);
  if (error) return fail(fmt::format("{}{}", meetings::kCannotRemoveHistoryDirectory, error.message()));
  return {};
}

// Steps 3 to 7 of a deletion, under the data-store lock the caller holds.
Result<> remove_meeting_files(meetings::MeetingLibrary& library, std::string_view id) {
  const store::StoreContext& store = library.store;
  // The loaded record is not used; the load is a check that the id names a readable meeting before
  // any file is removed.
  if (auto loaded = meetings::load_meeting(library, id); !loaded) return fail(std::move(loaded).error());
  {
    // A cancel need not end the work at once. While the meeting still has an entry among the
    // operations, the deletion is refused with nothing removed yet.
    VX_ASSIGN_OR_RETURN(auto operations, library.operations.lock());
    if (operations->contains(std::string(id))) return fail(std::string(kStillStopping));
  }

  VX_ASSIGN_OR_RETURN(const fs::path record_path, meetings::meeting_record_path(store, id));
  const fs::path folder = record_path.parent_path();
  VX_ASSIGN_OR_RETURN(const meetings::MeetingAudioPaths audio, meetings::meeting_audio_paths(store, id));
  // The recorded tracks, an import's converted file, and the temporary tracks of a join that a
  // crash cut off: all hold the user's audio and nothing else would ever remove them.
  const std::string name(id);
  // For the id m1 the last four are m1.import.wav, m1.mixed.join.wav, m1.mic.join.wav and
  // m1.system.join.wav, beside the record. Absent ones pass as removed, so a deletion that failed
  // halfway can be repeated.
  for (const fs::path& path : {audio.mixed, audio.microphone, audio.system, folder / (name + ".import.wav"),
                               folder / (name + ".mixed.join.wav"), folder / (name + ".mic.join.wav"),
                               folder / (name + ".system.join.wav")}) {
    VX_RETURN_IF_ERROR(remove_owned_audio(store.data_dir(), path));
  }

  VX_RETURN_IF_ERROR(remove_history(store.data_dir(), folder / (name + ".asr")));

  // The record goes last: when an earlier step fails it is still there, so the meeting can be
  // loaded and its deletion tried again. Unlike a missing audio file, a record missing at this
  // point is an error.
  if (auto removed = platform::remove_file(record_path); !removed) {
    return fail(fmt::format("{}{}", meetings::kCannotRemoveRecord, removed.error().text()));
  }
  return {};
}

// The saved recognition of a meeting's latest transcription, from its history file.
Result<meetings::RecognitionResult> read_saved_recognition(const store::StoreContext& store,
                                                           const MeetingRecord& record) {
  VX_ASSIGN_OR_RETURN(const fs::path record_path, meetings::meeting_record_path(store, record.detail.summary.id));
  const fs::path path =
      record_path.parent_path() / (record.detail.summary.id + ".asr") / *record.recognition_file;
  VX_ASSIGN_OR_RETURN(const json::Value document, store::read_data_file(store.data_dir(), path));
  if (!document.is_object()) return fail(std::string(kCannotReadRecognitionText));
  meetings::RecognitionResult result;
  // The guarded text is preferred and raw is used only when that key is absent. A guarded value
  // that is not a string is an error and does not fall back to raw.
  auto text = document.find("guarded");
  if (text == document.end()) text = document.find("raw");
  if (text == document.end() || !text->is_string()) return fail(std::string(kCannotReadRecognitionText));
  result.text = text->get<std::string>();
  const auto segments = document.find("segments");
  if (segments == document.end()) {
    return fail(fmt::format("{}missing field `segments`", meetings::kCannotReadSpeakerLabels));
  }
  auto read = meetings::deserialize_segment(*segments);
  if (!read) return fail(fmt::format("{}{}", meetings::kCannotReadSpeakerLabels, read.error()));
  result.segments = std::move(*read);
  return result;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// One edit of a stored meeting: under the data-store lock the record is loaded, refused with
// `busy` while work runs on it, changed by `edit` and saved when `edit` answers true; the state is
// published once the lock is released. A refusal of `edit` changes nothing.
template <typename Edit>
Result<MeetingDetail> edit_meeting(const MeetingLibraryHost& host, std::string_view id, std::string_view busy,
                                   Edit&& edit) {
  meetings::MeetingLibrary& library = *host.library;
  MeetingDetail detail;
  {
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(MeetingRecord record, meetings::load_meeting(library, id));
    if (meetings::is_active_meeting_state(record.detail.summary.status)) return fail(std::string(busy));
    // An error from the edit returns here, so whatever it had changed was only in the local record
    // and is dropped. An answer of false skips the save, but the detail is still returned and the
    // state published.
    VX_ASSIGN_OR_RETURN(const bool changed, edit(record));
    if (changed) VX_RETURN_IF_ERROR(meetings::save_meeting_record(library, record));
    detail = std::move(record.detail);
  }
  publish(host);
  return detail;
}

}  // namespace

Result<std::vector<meetings::MeetingSummary>> list_meetings(const MeetingLibraryHost& host) {
  VX_ASSIGN_OR_RETURN(meetings::MeetingListing listing, meetings::list_meetings(*host.library));
  report_skipped(host, listing.skipped);
  return std::move(listing.meetings);
}

Result<MeetingDetail> get_meeting(const MeetingLibraryHost& host, std::string_view id) {
  return meetings::load_meeting_locked(*host.library, id);
}

Result<> cancel_meeting(const MeetingLibraryHost& host, std::string_view id) {
  VX_RETURN_IF_ERROR(refuse_active_recording(host, id, kStopBeforeCancelling));
  VX_RETURN_IF_ERROR(meetings::cancel_meeting_operation(*host.library, id));
  publish(host);
  return {};
}

Result<> delete_meeting(const MeetingLibraryHost& host, std::string_view id) {
  VX_RETURN_IF_ERROR(refuse_active_recording(host, id, kStopBeforeDeleting));
  meetings::MeetingLibrary& library = *host.library;
  // Read before the cancel, so that the comparison at the end also notices a revision raised by
  // the cancel.
  const std::uint64_t revision = library.revision.load();
  VX_RETURN_IF_ERROR(meetings::cancel_meeting_operation(library, id));
  Result<> removed;
  {
    // A lock error is kept in removed instead of being returned at once, because the decision to
    // publish has to be made after a failure as well.
    auto guard = store::lock_data_store(library.store.data_store_lock());
    removed = guard ? remove_meeting_files(library, id) : Result<>(fail(guard.error()));
    if (removed) library.revision.fetch_add(1);
  }
  // A cancel stored before a later step failed is a change the pages must still learn of.
  if (removed || library.revision.load() != revision) publish(host);
  return removed;
}

Result<MeetingDetail> save_meeting(const MeetingLibraryHost& host, std::string_view id, std::string_view title,
                                   std::string_view transcript, std::string_view notes,
                                   const std::optional<std::string>& cleaned_transcript) {
  // The texts are checked before the lock is taken and the record loaded, so a bad field is
  // reported even when the meeting is busy or missing.
  VX_RETURN_IF_ERROR(meetings::validate_meeting_title(title));
  VX_RETURN_IF_ERROR(store::check_text_field("Transcript", transcript));
  VX_RETURN_IF_ERROR(store::check_text_field("Notes", notes));
  if (cleaned_transcript) VX_RETURN_IF_ERROR(store::check_text_field("Cleaned transcript", *cleaned_transcript));
  return edit_meeting(host, id, kBusyBeforeEditing, [&](MeetingRecord& record) -> Result<bool> {
    MeetingDetail& d = record.detail;
    // White space around the title is no change. With Plan stored, saving Plan with a trailing
    // space leaves both title flags alone, so a pending automatic title stays pending.
    const std::string_view trimmed = text::trim(title);
    if (trimmed != d.summary.title) {
      d.summary.title = std::string(trimmed);
      record.title_user_edited = true;
      record.automatic_title_pending = false;
    }
    d.transcript = std::string(transcript);
    d.notes = std::string(notes);
    // Leaving out the cleaned transcript keeps the stored one; an empty text replaces it.
    if (cleaned_transcript) d.cleaned_transcript = *cleaned_transcript;
    d.summary.has_transcript = !is_blank(d.transcript);
    // The status is worked out from the whole detail, so this must come after the fields above
    // have their new values.
    d.summary.status = std::string(meetings::meeting_status_name(d));
    return true;
  });
}

Result<std::string> checked_speaker_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  // The limit counts bytes after trimming, not characters: ten letters of two bytes each count as
  // 20.
  bool valid = !trimmed.empty() && trimmed.size() <= kMaxSpeakerNameBytes;
  for (std::size_t i = 0; valid && i < trimmed.size();) {
    // Whole code points are tested because UTF-8 continuation bytes overlap the control range. Ä
    // is stored as C3 84, and the byte 84 would be refused, while its code point C4 passes.
    const text::Decoded d = text::decode_at(trimmed, i);
    const char32_t c = d.code_point;
    // Refuses control characters along with the colon and square brackets. A newline, 0x0A, falls
    // in the first range, so a name cannot break a transcript line in two.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U':' || c == U'[' || c == U']') valid = false;
    i += d.length;
  }
  if (!valid) return fail(std::string(kSpeakerNameInvalid));
  return std::string(trimmed);
}

Result<MeetingDetail> rename_meeting_speaker(const MeetingLibraryHost& host, std::string_view id,
                                             std::string_view from, std::string_view to) {
  VX_ASSIGN_OR_RETURN(const std::string name, checked_speaker_name(to));
  return edit_meeting(host, id, kBusyBeforeEditing, [&](MeetingRecord& record) -> Result<bool> {
    MeetingDetail& d = record.detail;
    meetings::RenamedSpeakerLines renamed = meetings::rename_speaker_lines(d.transcript, from, name);
    // No line carried the old name, so the edit is refused with the labels that do exist, each
    // once in order of first appearance: Anna, Ben, Anna is listed as Anna, Ben.
    if (renamed.renamed == 0) {
      std::vector<std::string> labels;
      for (std::string& label : meetings::collect_transcript_speakers(split_lines(d.transcript))) {
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
      }
      if (labels.empty()) return fail(std::string(kNoSpeakerLabels));
      std::string listed;
      for (const std::string& label : labels) listed += (listed.empty() ? "" : ", ") + label;
      return fail(fmt::format("No passages are labeled “{}”. Labels: {}.", from, listed));
    }
    // The renamed text passes the same field check as a transcript being saved, before it replaces
    // the old one.
    VX_RETURN_IF_ERROR(store::check_text_field("Transcript", renamed.transcript));
    d.transcript = std::move(renamed.transcript);
    // The cleaned text follows the same names, whether or not any of its lines matched.
    if (d.cleaned_transcript) {
      d.cleaned_transcript = meetings::rename_speaker_lines(*d.cleaned_transcript, from, name).transcript;
    }
    return true;
  });
}

// Counts labelled lines per speaker in order of first appearance and passes over lines without a
// label. Lines by Anna, Ben and Anna give Anna 2 and Ben 1.
Result<std::vector<meetings::SpeakerPassages>> meeting_speakers(const MeetingLibraryHost& host, std::string_view id) {
  VX_ASSIGN_OR_RETURN(const MeetingDetail detail, meetings::load_meeting_locked(*host.library, id));
  std::vector<meetings::SpeakerPassages> speakers;
  for (std::string_view line : split_lines(detail.transcript)) {
    std::optional<std::string> label = meetings::transcript_line_speaker(line);
    if (!label) continue;
    auto known = std::find_if(speakers.begin(), speakers.end(),
                              [&](const meetings::SpeakerPassages& s) { return s.label == *label; });
    if (known == speakers.end()) {
      speakers.push_back({std::move(*label), 1});
    } else {
      ++known->passages;
    }
  }
  return speakers;
}

Result<MeetingDetail> set_meeting_speaker_labels(const MeetingLibraryHost& host, std::string_view id, bool enabled,
                                                 bool confirmed) {
  const store::StoreContext& store = host.library->store;
  return edit_meeting(host, id, kBusyBeforeLabels, [&](MeetingRecord& record) -> Result<bool> {
    MeetingDetail& d = record.detail;
    // The setting it already has: nothing to save, though the pages still hear of it.
    if (enabled == d.speaker_labels) return false;
    // The new transcript is rendered from the saved recognition, not from the present text, so
    // without that file the setting cannot be changed.
    if (!record.recognition_file) return fail(std::string(kNoSavedLabels));
    VX_ASSIGN_OR_RETURN(const meetings::RecognitionResult recognition, read_saved_recognition(store, record));
    if (meetings::count_speaker_labels(recognition.segments) < 2) return fail(std::string(kTwoVoicesNeeded));
    // Only a transcript the user changed needs the confirmation; white space alone is no change.
    const std::string current = meetings::render_transcript_with_speakers(recognition, d.speaker_labels);
    // A cleaned transcript counts as an edit by itself, since the switch below discards it.
    const bool edited = d.cleaned_transcript.has_value() ||
                        meetings::normalize_line_whitespace(d.transcript) != meetings::normalize_line_whitespace(current);
    if (edited && !confirmed) return fail(std::string(kLabelsReplaceEdits));
    d.transcript = meetings::render_transcript_with_speakers(recognition, enabled);
    d.cleaned_transcript.reset();
    d.speaker_labels = enabled;
    d.summary.has_transcript = !is_blank(d.transcript);
    return true;
  });
}

}  // namespace vx::commands
