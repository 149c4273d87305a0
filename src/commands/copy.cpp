/*
 * Each copy first reads its text and refuses early when there is none to give, then waits for the
 * clipboard lock, takes the copy claim, writes and gives the claim back. The claim is the
 * `delivering` flag in the shared control record; a CopyClaim owns it and clears it on release or
 * destruction. Since the state can change during the wait, taking the claim tests it again under
 * the control lock. That lock is let go before the write, because release() has to take it again.
 */
#include "commands/copy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/unicode.hpp"
#include "store/store.hpp"

namespace vx::commands {

namespace {

// Only a test: text that passes is copied untrimmed.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// The copy claim can be set only while no session runs and no other copy holds it.
bool claim_free(const dictation::DictationControl& control) { return !control.active && !control.delivering; }

// Writes under the claim and gives the claim back whatever the write did.
Result<> write_under_claim(CopyHost& host, CopyClaim claim, std::string_view text) {
  // The claim is held by value, so its destructor clears the flag even if the write throws; after
  // the explicit release that destructor finds nothing left to do.
  Result<> written = host.write_clipboard(text);
  claim.release();
  return written;
}

}  // namespace

void CopyClaim::release() noexcept {
  if (control_ == nullptr) return;
  // Emptying control_ first turns a second release, such as the destructor's, into a no-op. The
  // guard lives only for this statement, so the activity handle is dropped after the lock is free.
  if (auto control = std::exchange(control_, nullptr)->lock()) (*control)->delivering = false;
  activity_.reset();
}

Result<CopyClaim> claim_history_copy(CopyHost& host, std::string_view id) {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity, host.begin_tracked_operation());
  VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
  if (!claim_free(*control)) return fail(std::string(kFinishBeforeCopyingHistory));
  // The loaded record is discarded, as only the success of the load counts. It comes before the
  // flag is set, so a failure leaves no claim to undo.
  VX_RETURN_IF_ERROR(dictation::load_dictation_record_locked(host.store(), id));
  control->delivering = true;
  // The control lock is still held here. Moving the temporary into the result empties its
  // control_, so its destructor neither clears the new flag nor tries to take the lock again.
  return CopyClaim(host.control(), std::move(activity));
}

// With result session 7 shown, an expected 7 passes, while 8 or no value is refused; two missing
// ids do not count as a match. The flag is set only after every test has passed. On success the
// caller must hand the flag to a CopyClaim, as nothing else here clears it.
Result<> check_final_text_copy(dictation::DictationControl& control, const ShownDictation& shown,
                               std::optional<std::uint64_t> expected_session) {
  if (!claim_free(control) || !expected_session || !shown.idle_or_error || !shown.result_session_id ||
      *shown.result_session_id != *expected_session) {
    return fail(std::string(kReviewInRecentDictations));
  }
  control.delivering = true;
  return {};
}

Result<CopyClaim> claim_final_text_copy(CopyHost& host, std::optional<std::uint64_t> expected_session) {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity, host.begin_tracked_operation());
  VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
  VX_ASSIGN_OR_RETURN(const ShownDictation shown, host.shown());
  VX_RETURN_IF_ERROR(check_final_text_copy(*control, shown, expected_session));
  return CopyClaim(host.control(), std::move(activity));
}

Result<std::string> smart_original_text(const ShownDictation& shown, std::uint64_t result_session) {
  static constexpr std::array<std::string_view, 3> kModelStages = {"proofread", "smart_layout", "smart_cleanup"};
  const bool current = shown.result_session_id == result_session && !shown.session_id && !shown.meeting_recording &&
                       shown.idle_or_error && shown.complete && shown.publication_stage;
  // `current` includes a test that publication_stage has a value, so the dereference on the right
  // is reached only when there is one.
  if (!current || std::find(kModelStages.begin(), kModelStages.end(), *shown.publication_stage) == kModelStages.end()) {
    return fail(std::string(kCleanedDictationNotCurrent));
  }
  // A pre-model text equal to the output is refused too, since the model then changed nothing that
  // could be brought back.
  if (!shown.pre_model_text || blank(*shown.pre_model_text) || *shown.pre_model_text == shown.output_text) {
    return fail(std::string(kNoOriginalCleanupText));
  }
  return *shown.pre_model_text;
}

Result<> copy_last_dictation(CopyHost& host) {
  VX_ASSIGN_OR_RETURN(const std::string text, host.last_final_text());
  if (text.empty()) return fail(std::string(kFinishDictationBeforeCopy));
  // Every copy takes the clipboard lock before the control lock; the opposite order in one of them
  // could deadlock two copies.
  auto clipboard = host.lock_clipboard();
  // Declared outside the block so that it outlives the control guard, which must be gone before
  // the claim is released.
  std::optional<CopyClaim> claim;
  {
    VX_ASSIGN_OR_RETURN(models::ActivityHandle activity, host.begin_tracked_operation());
    VX_ASSIGN_OR_RETURN(auto control, host.control().lock());
    VX_ASSIGN_OR_RETURN(const ShownDictation shown, host.shown());
    // Another dictation or an edit of the history may have replaced the text while this waited.
    if (shown.last_final_text != text || !shown.can_copy_last) return fail(std::string(kNoLongerAvailableToCopy));
    // The shown id is passed as its own expected value, so the comparison can fail only when there
    // is no id; the claim and idle tests still apply.
    VX_RETURN_IF_ERROR(check_final_text_copy(*control, shown, shown.result_session_id));
    claim.emplace(host.control(), std::move(activity));
  }
  return write_under_claim(host, std::move(*claim), text);
}

Result<> copy_text(CopyHost& host, bool original, std::optional<std::uint64_t> result_session) {
  VX_ASSIGN_OR_RETURN(const ShownDictation shown, host.snapshot());
  if (!result_session || shown.result_session_id != result_session) return fail(std::string(kDictationNotCurrent));
  if (shown.incomplete && shown.running) return fail(std::string(kReviewIncompleteBeforeCopy));
  // The reference points into the local snapshot, which outlives the write. For example, after an
  // error with interim text "send the", a request for the finished text copies "send the"; with no
  // interim text it falls back to the output.
  const std::string& text = original                                     ? shown.original_text
                            : shown.error && !shown.interim_text.empty() ? shown.interim_text
                                                                         : shown.output_text;
  if (text.empty()) return fail(std::string(kNoDictationToCopyYet));
  auto clipboard = host.lock_clipboard();
  // The live state is checked again now: the dictation may have moved on while this waited.
  VX_ASSIGN_OR_RETURN(CopyClaim claim, claim_final_text_copy(host, result_session));
  VX_RETURN_IF_ERROR(write_under_claim(host, std::move(claim), text));
  // Reached only after a successful write, so a failed copy sets no notice. The lock is let go
  // first, so another copy need not wait for the notice.
  clipboard.unlock();
  if (shown.incomplete) {
    host.set_delivery_notice("manual_review_copy session=" + std::to_string(*result_session) +
                             " text=" + (original ? "original" : "finished") +
                             " recognitionCompleteness=incomplete clipboardOnly=true");
  }
  return {};
}

Result<> copy_history(CopyHost& host, std::string_view id, bool original) {
  VX_ASSIGN_OR_RETURN(const dictation::DictationRecord record, dictation::load_dictation_record_locked(host.store(), id));
  const std::string& text = original ? record.raw : record.published;
  if (blank(text)) return fail(std::string(kNoDictationTextToCopy));
  auto clipboard = host.lock_clipboard();
  // Loads the record a second time under the control lock, so one deleted during the wait is
  // refused; the text written is still that of the first load.
  VX_ASSIGN_OR_RETURN(CopyClaim claim, claim_history_copy(host, id));
  VX_RETURN_IF_ERROR(write_under_claim(host, std::move(claim), text));
  clipboard.unlock();
  if (record.incomplete) {
    host.set_delivery_notice("manual_history_review_copy record=" + record.id + " text=" +
                             (original ? "original" : "finished") +
                             " recognitionCompleteness=incomplete clipboardOnly=true");
  }
  return {};
}

Result<> copy_history_pre_model(CopyHost& host, std::string_view id) {
  VX_ASSIGN_OR_RETURN(const dictation::DictationRecord record, dictation::load_dictation_record_locked(host.store(), id));
  if (!record.preModelText || blank(*record.preModelText)) return fail(std::string(kNoOriginalCleanupText));
  auto clipboard = host.lock_clipboard();
  VX_ASSIGN_OR_RETURN(CopyClaim claim, claim_history_copy(host, id));
  return write_under_claim(host, std::move(claim), *record.preModelText);
}

Result<> copy_smart_original(CopyHost& host, std::uint64_t result_session) {
  VX_ASSIGN_OR_RETURN(const ShownDictation first, host.snapshot());
  VX_ASSIGN_OR_RETURN(const std::string text, smart_original_text(first, result_session));
  auto clipboard = host.lock_clipboard();
  VX_ASSIGN_OR_RETURN(CopyClaim claim, claim_final_text_copy(host, result_session));
  // Read again once the claim is held, and compared in full: the same session id alone does not
  // show that the text stayed the same. A refusal here clears the claim through its destructor.
  VX_ASSIGN_OR_RETURN(const ShownDictation second, host.snapshot());
  VX_ASSIGN_OR_RETURN(const std::string again, smart_original_text(second, result_session));
  if (again != text) return fail(std::string(kOriginalCleanupTextChanged));
  return write_under_claim(host, std::move(claim), text);
}

// Without a host there are no rows. Each handler keeps its own shared pointer, so the host lives
// as long as the rows do. A missing "resultSessionId" reaches copy_text as an empty optional and
// is refused there.
std::vector<Row> copy_rows(std::shared_ptr<CopyHost> host) {
  std::vector<Row> rows;
  if (!host) return rows;
  rows.push_back(null_row("copy_last_dictation", [host] { return copy_last_dictation(*host); }));
  rows.push_back({"copy_text", [host](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(copy_text(*host, arguments.get<bool>("original"),
                                                 arguments.get<std::optional<std::uint64_t>>("resultSessionId")));
                    return Answer::null();
                  }});
  rows.push_back({"copy_history", [host](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(copy_history(*host, arguments.get<std::string>("id"),
                                                    arguments.get<bool>("original")));
                    return Answer::null();
                  }});
  rows.push_back({"copy_history_pre_model", [host](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(copy_history_pre_model(*host, arguments.get<std::string>("id")));
                    return Answer::null();
                  }});
  rows.push_back({"copy_smart_original", [host](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(copy_smart_original(*host, arguments.get<std::uint64_t>("resultSessionId")));
                    return Answer::null();
                  }});
  return rows;
}

}  // namespace vx::commands
