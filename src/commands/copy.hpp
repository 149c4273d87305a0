#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/history.hpp"
#include "dictation/session.hpp"
#include "models/resource_manager.hpp"

// The five commands that put dictated text on the clipboard at the user's request: the last
// dictation's final text, the text of the dictation on screen, a stored dictation's raw or
// published text, its text before a language model changed it, and that same text for the
// dictation on screen. Every copy holds the clipboard
// lock and the copy claim, so that no dictation starts, stops or is cancelled while it copies.
namespace vx::commands {

inline constexpr std::string_view kFinishDictationBeforeCopy = "Finish a dictation before copying its text.";
inline constexpr std::string_view kNoLongerAvailableToCopy = "This dictation is no longer available to copy.";
inline constexpr std::string_view kReviewInRecentDictations =
    "This dictation is no longer available to copy. Review it in Recent dictations.";
inline constexpr std::string_view kFinishBeforeCopyingHistory = "Finish dictation or copying before copying history.";
inline constexpr std::string_view kNoDictationTextToCopy = "There is no dictation text to copy.";
inline constexpr std::string_view kNoOriginalCleanupText = "There is no original cleanup text to copy.";
inline constexpr std::string_view kCleanedDictationNotCurrent =
    "This cleaned dictation is no longer current. Review it in Recent dictations.";
inline constexpr std::string_view kOriginalCleanupTextChanged =
    "The original cleanup text changed. Review it before copying.";
inline constexpr std::string_view kDictationNotCurrent =
    "This dictation is no longer current. Review it in Recent dictations.";
inline constexpr std::string_view kReviewIncompleteBeforeCopy = "Review the current incomplete dictation before copying it.";
inline constexpr std::string_view kNoDictationToCopyYet = "There is no dictation to copy yet.";

// What the copies read of the dictation on screen.
struct ShownDictation {
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> result_session_id;
  bool meeting_recording = false;
  bool idle_or_error = false;  // `state` "idle" or "error"
  bool complete = false;       // `recognitionCompleteness` "complete"
  bool incomplete = false;     // `recognitionCompleteness` "incomplete"
  bool running = false;        // `state` "loading", "listening", "finishing" or "cleaning"
  bool error = false;          // `state` "error"
  std::string original_text;
  std::string interim_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> pre_model_text;
  std::string output_text;
  bool can_copy_last = false;
  // The last final text, read together with the rest when `CopyHost::shown` gives it.
  std::string last_final_text;
};

// What the copy bodies need of the application.
class CopyHost {
 public:
  virtual ~CopyHost() = default;

  // The operation state; its `delivering` flag is the copy claim.
  virtual Guarded<dictation::DictationControl>& control() = 0;
  virtual const store::StoreContext& store() = 0;
  // From a fresh snapshot (the last final text left empty).
  [[nodiscard]] virtual Result<ShownDictation> snapshot() = 0;
  // The main state and the last final text, both read while both are locked.
  [[nodiscard]] virtual Result<ShownDictation> shown() = 0;
  [[nodiscard]] virtual Result<std::string> last_final_text() = 0;
  [[nodiscard]] virtual Result<models::ActivityHandle> begin_tracked_operation() = 0;
  // Waits for the process's clipboard lock.
  virtual std::unique_lock<std::mutex> lock_clipboard() = 0;
  // The clipboard write; its texts are the command's.
  [[nodiscard]] virtual Result<> write_clipboard(std::string_view text) = 0;
  virtual void set_delivery_notice(std::string notice) = 0;
};

// A taken copy claim with the activity handle kept beside it. Dropping it clears the claim under
// the operation lock (a poisoned lock leaves the flag set), then drops the handle.
class CopyClaim {
 public:
  CopyClaim(Guarded<dictation::DictationControl>& control, models::ActivityHandle activity)
      : control_(&control), activity_(std::move(activity)) {}
  CopyClaim(CopyClaim&& other) noexcept
      : control_(std::exchange(other.control_, nullptr)), activity_(std::move(other.activity_)) {}
  CopyClaim& operator=(CopyClaim&&) = delete;
  CopyClaim(const CopyClaim&) = delete;
  ~CopyClaim() { release(); }
  void release() noexcept;

 private:
  Guarded<dictation::DictationControl>* control_;
  std::optional<models::ActivityHandle> activity_;
};

// The claim for copying a stored record: refused while a session is active or a copy is claimed;
// the record must still load.
[[nodiscard]] Result<CopyClaim> claim_history_copy(CopyHost& host, std::string_view id);
// Under the operation lock and the main state: sets the claim when the finished dictation shown is
// the expected one.
[[nodiscard]] Result<> check_final_text_copy(dictation::DictationControl& control, const ShownDictation& shown,
                                             std::optional<std::uint64_t> expected_session);
[[nodiscard]] Result<CopyClaim> claim_final_text_copy(CopyHost& host, std::optional<std::uint64_t> expected_session);
// The pre-model text of the finished, model-changed dictation on screen.
[[nodiscard]] Result<std::string> smart_original_text(const ShownDictation& shown, std::uint64_t result_session);

[[nodiscard]] Result<> copy_last_dictation(CopyHost& host);
// The dictation on screen, when it is still `result_session`: its original text, else the interim
// text a failed dictation left, else its output. An incomplete copy leaves the "manual_review_copy"
// delivery notice.
[[nodiscard]] Result<> copy_text(CopyHost& host, bool original, std::optional<std::uint64_t> result_session);
[[nodiscard]] Result<> copy_history(CopyHost& host, std::string_view id, bool original);
[[nodiscard]] Result<> copy_history_pre_model(CopyHost& host, std::string_view id);
[[nodiscard]] Result<> copy_smart_original(CopyHost& host, std::uint64_t result_session);

// copy_last_dictation, copy_text, copy_history, copy_history_pre_model and copy_smart_original.
std::vector<Row> copy_rows(std::shared_ptr<CopyHost> host);

}  // namespace vx::commands
