#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dictation/engine.hpp"
#include "store/store.hpp"
#include "platform/x11_focus.hpp"

// What "dictation-events" hands on for a finished dictation, and the storing of its history record.
namespace vx::dictation {

inline constexpr std::string_view kRecognitionIncompleteNotice =
    "Recognition incomplete. Review the text before copying it.";
inline constexpr std::string_view kTextReadyNotice = "Text ready";
inline constexpr std::string_view kMemoryUnavailablePrefix = "Memory unavailable:";

// What a finished dictation hands to the delivery task.
struct CompletionRequest {
  std::optional<platform::FocusTarget> focus_target;
  std::string raw;
  std::string published;
  std::string cleanup_status;
  std::string cleanup_detail;
  std::string policy_fingerprint;
  std::optional<std::string> target_app;
  std::vector<std::string> recognition_warnings;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> guard_reason;
  std::uint64_t session = 0;
  bool auto_paste = false;
  bool do_not_save_at_start = false;
  bool incomplete = false;
};

// What the thread reaches above the Runtime's sections; each is called with none of its locks
// held, and an empty member does nothing.
struct EventServices {
  std::function<void()> publish;
  std::function<void(std::string error)> publish_error;
  std::function<void()> destroy_cursor_window;
  // Starts the delivery task and returns at once; none after a failed dictation.
  std::function<void(std::optional<CompletionRequest> request)> deliver;
  // "dictation-history-changed" with the stored record's id; its failure is dropped.
  std::function<void(const std::string& id)> history_changed;
};

// The record of a finished dictation, stored unless the privacy settings forbid it now: the texts
// checked, then under the data-store lock the privacy revision compared with the one at the start
// and the settings read again. The id of the stored record, none when no record was written.
[[nodiscard]] Result<std::optional<std::string>> store_completed_dictation(const store::StoreContext& store,
                                                                           std::uint64_t privacy_revision_at_start,
                                                                           const CompletionRequest& request);

}  // namespace vx::dictation
