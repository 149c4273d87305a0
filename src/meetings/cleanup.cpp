/*
 * Runs the clean-up of one stored meeting, from loading the settings to saving the cleaned text.
 * The transcript goes down one of two roads, by speaker blocks when it parses as such and by
 * paragraphs otherwise, and both put their pieces through the same cleaner. The meeting is claimed
 * as an operation before the pipeline runs and taken back by its token afterwards; only then is
 * the outcome, text or failure, written to the record.
 */
#include "meetings/cleanup.hpp"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "dictation/session.hpp"
#include "dictation/vocabulary.hpp"
#include "meetings/blocks.hpp"
#include "meetings/library.hpp"
#include "meetings/operations.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kParagraphBreak = "\n\n";

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// An empty `clean` falls back to the rule pipeline, so both roads work with the default argument.
Result<std::string> clean_piece(const PieceCleaner& clean, const cleanup::MeetingCleanupContext& settings,
                                std::string_view piece) {
  return clean ? clean(settings, piece) : cleanup::clean_meeting_transcript(settings, piece);
}

// The block road: each block's text cleaned whole (blank ones left), then every block as one line,
// a blank line between each two.
Result<std::string> clean_transcript_blocks(std::vector<TranscriptBlock> blocks,
                                            const cleanup::MeetingCleanupContext& settings,
                                            const PieceCleaner& clean) {
  for (TranscriptBlock& block : blocks) {
    // The block stays in the list, so its time and label still get a line.
    if (is_blank(block.text)) continue;
    VX_ASSIGN_OR_RETURN(block.text, clean_piece(clean, settings, block.text));
  }
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += kParagraphBreak;
    joined += format_block_line(blocks[i]);
  }
  return joined;
}

// What the clean-up produced: the cleaned text, or the failure to store on the meeting.
Result<std::string> cleanup_outcome(std::string_view transcript, const cleanup::MeetingCleanupContext& settings,
                                    const PieceCleaner& clean) {
  std::optional<std::vector<TranscriptBlock>> blocks = parse_transcript_blocks(transcript);
  VX_ASSIGN_OR_RETURN(std::string cleaned, blocks ? clean_transcript_blocks(std::move(*blocks), settings, clean)
                                                  : clean_transcript_paragraphs(transcript, settings, clean));
  // Checked on the joined text, since labels, times and separators are stored along with the
  // words.
  VX_RETURN_IF_ERROR(store::check_text_field("Cleaned transcript", cleaned));
  // Blank output becomes a failure, so clean_meeting never assigns it as the cleaned transcript.
  if (is_blank(cleaned)) return fail("Cleanup returned no text. The original was preserved.");
  return cleaned;
}

// `activity` belongs to the caller, so the handle outlives each early return in here and
// run_meeting_cleanup decides when it is dropped.
Result<MeetingDetail> clean_meeting(const MeetingTextServices& services, std::string_view id,
                                    const PieceCleaner& clean, std::optional<models::ActivityHandle>& activity) {
  MeetingLibrary& library = services.library;
  const store::StoreContext& store = library.store;
  VX_ASSIGN_OR_RETURN(const store::Settings settings,
                      store::load_settings_locked(store.data_dir(), store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(const std::vector<dictation::VocabularyEntry> entries, dictation::load_session_vocabulary(store));
  const dictation::SessionRules rules = dictation::session_rules(entries);
  models::ResourceManager& resources = services.resource_manager();
  VX_ASSIGN_OR_RETURN(activity, resources.begin_tracked_operation(models::ActivityKind::AiWork));

  // Read first only to turn away a meeting without a transcript before its status changes; the
  // text that gets cleaned comes from the record the begun operation returns.
  VX_ASSIGN_OR_RETURN(const MeetingDetail detail, load_meeting_locked(library, id));
  if (is_blank(detail.transcript)) return fail("Transcribe this meeting before cleaning it.");
  VX_ASSIGN_OR_RETURN(const BegunOperation begun, begin_meeting_operation(library, id, status::kProcessingNotes));
  services.publish_state();
  resources.apply_resource_settings(settings);

  // Meetings never stop a clean-up half way but through their own token.
  static const std::atomic<bool> never_stopped{false};
  const cleanup::MeetingCleanupContext context{begun.token.flag(), services.models_dir, rules.phrases, rules.scoped,
                                               never_stopped, settings.writtenForm};
  // Held as a Result and not returned on failure: the operation has begun, so it must first be
  // taken back and the failure recorded on the meeting.
  Result<std::string> outcome = cleanup_outcome(begun.record.detail.transcript, context, clean);

  Result<FinishingOperation> finishing = take_meeting_operation(library, id, begun.token);
  if (!finishing) {
    // A run cancelled while the pipeline ran says so, not with the pipeline's own cancellation.
    if (finishing.error() == kMeetingOperationCancelled) return fail(std::string(kMeetingCleanupCancelled));
    return fail(std::move(finishing).error());
  }
  MeetingRecord& record = finishing->record;
  if (!outcome) return fail(record_operation_failure(library, record, OperationKind::notes, outcome.error()));
  MeetingDetail& d = record.detail;
  d.cleaned_transcript = std::move(*outcome);
  // The status name is worked out from the detail, so the new text is put in first.
  d.summary.status = std::string(meeting_status_name(d));
  d.error.reset();
  // A failed save returns here, so the caller never gets a detail that was not written.
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

}  // namespace

// Example: "a", four line feeds, "b" splits into "a", an empty piece and "b", and joins back with
// the same four line feeds. With three line feeds the third stays at the front of the second
// piece.
Result<std::string> clean_transcript_paragraphs(std::string_view text, const cleanup::MeetingCleanupContext& settings,
                                                const PieceCleaner& clean) {
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kParagraphBreak, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // `start` is 0 only for the first piece, as each break moves it on by two or more.
    if (start > 0) joined += kParagraphBreak;
    if (is_blank(piece)) {
      joined += piece;
    } else {
      VX_ASSIGN_OR_RETURN(const std::string cleaned, clean_piece(clean, settings, piece));
      joined += cleaned;
    }
    // The last piece has no break after it. When the text ends in a break, `start` equals its size
    // and the last piece is empty, which substr allows.
    if (end == std::string_view::npos) break;
    start = end + kParagraphBreak.size();
  }
  return joined;
}

Result<MeetingDetail> run_meeting_cleanup(const MeetingTextServices& services, std::string_view id,
                                          const PieceCleaner& clean) {
  std::optional<models::ActivityHandle> activity;
  Result<MeetingDetail> result = clean_meeting(services, id, clean, activity);
  // Dropped by hand, since leaving it to the end of the scope would publish the state while the
  // activity was still held.
  activity.reset();
  services.publish_state();
  return result;
}

}  // namespace vx::meetings
